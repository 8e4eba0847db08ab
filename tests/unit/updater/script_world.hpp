#pragma once

// The world the update script runs in during the tests: the fake launchd of
// script_fakes/launchctl.sh starting the bundle's own programs (small shell
// programs of script_fakes/ that make their IPC sockets and note in
// /tmp/.zx-fakes/started what they are), the real pgrep, ps, kill, mv, chown and
// chmod, and a private pid namespace, so pgrep sees only the processes of the run
// and everything left over dies with it.

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace updater_test {

inline constexpr const char* kScriptWork = "/tmp/.zx-script";
std::string script_fake(const std::string& name);

// Binds `source` over `target` for the object's life; a file already at `target`
// is back as it was afterwards (a missing one is made as the mount point and
// removed again).
class BoundFile {
 public:
  BoundFile(const std::string& source, const std::string& target);
  ~BoundFile();
  BoundFile(const BoundFile&) = delete;
  BoundFile& operator=(const BoundFile&) = delete;

 private:
  std::string target_;
  bool created_ = false;
};

// Runs `argv` (argv[0] an absolute path) as pid 2 of a new pid and mount namespace
// whose pid 1 reaps every orphan; returns its exit status (128 + signal), or -1
// when it outlived `limit` (then the whole namespace is killed).
int run_in_pid_namespace(const std::vector<std::string>& argv, std::chrono::seconds limit);

// A product version's programs for a bundle's Contents/MacOS.
void write_bundle_programs(const std::string& bundle, const std::string& version, unsigned mode);

struct WorldSpec {
  std::string script;
  std::string shell = "/bin/sh";         // the service starts it with /bin/bash
  std::vector<unsigned> agents{0, 501};  // agents running before the update
  std::vector<unsigned> windows{501};    // users with a product window open
};

struct WorldOutcome {
  int status = -1;                // the script's exit status; -1: the world did not come up
  std::set<std::string> running;  // "VERSION program uid [--server]" of what runs at the end
};

// Starts the daemon, the agents and the windows through the fakes, waits until
// their sockets exist, runs the script with `spec.shell` to its end and notes what runs
// then. The script's waits run at a twentieth of their time.
WorldOutcome run_world(const WorldSpec& spec);

}  // namespace updater_test
