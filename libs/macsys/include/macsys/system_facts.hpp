#pragma once

// Hardware and system facts that macOS answers through sysctl and the I/O
// registry: processors, their brand and frequency, the physical core count and
// the operating-system version. Linux reads /proc/cpuinfo, sysconf, /sys cpufreq
// and /etc/os-release. Tests install a fake through the scoped guard.

#include <cstdint>
#include <string>
#include <vector>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"

namespace macsys {

struct ProcessorInfo {
  std::string brand;  // "machdep.cpu.brand_string"
};

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  // The logical processors in order (hw.ncpu of them); empty when none is reported.
  virtual std::vector<ProcessorInfo> processors() const = 0;
  // "hw.cpufrequency": the processor frequency in Hz.
  virtual Result<std::uint64_t> cpu_frequency_hz() const = 0;
  // The processor's maximum frequency as the I/O registry reports it, in MHz.
  virtual Result<std::uint64_t> registry_max_frequency_mhz() const = 0;
  // "hw.physicalcpu".
  virtual Result<std::int64_t> physical_cpu() const = 0;
  // "kern.osproductversion": the raw bytes (a NUL and what follows may be present).
  virtual Result<std::string> os_product_version() const = 0;
};

// The system's answers (safe from any thread).
const SystemFacts& real_system_facts();

// The facts in force: the system's unless a test installed others.
const SystemFacts& system_facts();

// Installs `facts` (not owned; it must outlive its use), or the system's again for
// nullptr. Returns the one installed before.
const SystemFacts* set_system_facts(const SystemFacts* facts);

using ScopedSystemFacts = ScopedFacility<const SystemFacts, &set_system_facts>;

}  // namespace macsys
