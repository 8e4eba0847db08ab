// The process runner against real programs: argument vectors, captured output,
// empty standard input, no inherited descriptors, and a time-out that fails.

#include "macsys/process_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Ten seconds is the default limit, so a program that hangs fails its test instead of blocking the
// whole run.
macsys::Result<macsys::ProcessOutput> run(std::string path, std::vector<std::string> args,
                                          std::chrono::milliseconds timeout =
                                              std::chrono::seconds(10)) {
  macsys::ProcessRequest r;
  r.path = std::move(path);
  r.args = std::move(args);
  r.timeout = timeout;
  return macsys::system_process_runner().run(r);
}

// A shell would expand $HOME and the star, end the command at the semicolon and run id; echo
// prints them literally only if no shell comes between.
TEST(ProcessRunner, ArgumentsReachTheProgramUnexpanded) {
  auto r = run("/bin/echo", {"a b", "$HOME", "*", ";", "`id`"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, "a b $HOME * ; `id`\n");
}

TEST(ProcessRunner, StatusAndBothOutputsAreReported) {
  auto r = run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  // $$ is the shell's own process id, so the started program itself dies from the signal.
  auto killed = run("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL gives 137.
  EXPECT_EQ(killed->status, 128 + 9);
}

TEST(ProcessRunner, StandardInputIsEmpty) {
  // cat copies its input until end of file, so it succeeds with no output only if its input is at
  // its end from the start; an open input would run into the five seconds.
  auto r = run("/bin/cat", {}, std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "");
}

TEST(ProcessRunner, NoDescriptorOfOursIsInherited) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  // The descriptor must still be open here, since only an open one could be inherited; it is
  // closed after the run.
  auto r = run("/bin/ls", {"/proc/self/fd"});
  ::close(leaky);
  ASSERT_TRUE(r) << r.error().message;
  // 0, 1, 2 and the descriptor ls itself opens on the folder.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

TEST(ProcessRunner, EnvironmentIsFixed) {
  ::setenv("ZX_SECRET_FOR_TEST", "leak", 1);
  auto r = run("/usr/bin/env", {});
  ::unsetenv("ZX_SECRET_FOR_TEST");
  ASSERT_TRUE(r) << r.error().message;
  // The whole output is compared, so a variable passed on from this process, or a change of order,
  // fails the test.
  EXPECT_EQ(r->out, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
}

TEST(ProcessRunner, RefusesWhatItMustNotRun) {
  auto relative = run("ls", {});
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().message.find("not absolute"), std::string::npos);
  EXPECT_FALSE(run("/nonexistent/program", {}));
}

TEST(ProcessRunner, TimeOutFailsLoudlyAndKillsTheProgram) {
  const auto start = std::chrono::steady_clock::now();
  // The program writes before it sleeps, so output already captured must not turn the time-out
  // into a success.
  auto r = run("/bin/sh", {"-c", "echo partial; sleep 30"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("timed out after 300 ms"), std::string::npos) << r.error().message;
  // Far below the 30 seconds of the sleep, so a runner that waited for the program to finish would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ProcessRunner, TooMuchOutputFails) {
  macsys::ProcessRequest req;
  req.path = "/usr/bin/yes";
  // yes writes without end, so the run can only finish because this cap, or the time-out, stops
  // it; the message checked below tells which.
  req.max_output = 4096;
  auto r = macsys::system_process_runner().run(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("more than 4096 bytes"), std::string::npos);
}

// run_program goes through the runner in force with the caller's path, arguments
// and time-out, and the default output cap.
TEST(ProcessRunner, RunProgramUsesTheInstalledRunner) {
  struct Recorder final : macsys::ProcessRunner {
    // Mutable because the interface's run is const, yet the request has to be kept for the checks
    // below.
    mutable macsys::ProcessRequest seen;
    macsys::Result<macsys::ProcessOutput> run(const macsys::ProcessRequest& r) const override {
      seen = r;
      return macsys::ProcessOutput{7, "out", "err"};
    }
  } recorder;
  // Declared after the recorder, so it is destroyed first and the installed runner never outlives
  // its object.
  macsys::ScopedProcessRunner installed(recorder);
  auto r = macsys::run_program("/bin/tool", {"-x", "a b"}, std::chrono::milliseconds(1234));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 7);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(recorder.seen.path, "/bin/tool");
  EXPECT_EQ(recorder.seen.args, (std::vector<std::string>{"-x", "a b"}));
  EXPECT_EQ(recorder.seen.timeout, std::chrono::milliseconds(1234));
  EXPECT_EQ(recorder.seen.max_output, macsys::ProcessRequest{}.max_output);
}

}  // namespace
