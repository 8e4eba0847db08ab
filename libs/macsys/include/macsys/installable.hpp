#pragma once

// The one pattern of every platform facility here: an interface, the real form
// (`system_<facility>()`), and the facility in force, which tests replace for a
// scope with `Scoped<Facility>`. Production code asks for the one in force.

#include <atomic>

namespace macsys {

// The slot holding the installed facility; nothing installed means the real one.
// One per facility, never destroyed (it may be asked from any thread until exit).
template <class Facility>
class Installable {
 public:
  using RealForm = Facility& (*)();
  explicit constexpr Installable(RealForm real) : real_(real) {}

  Facility& get() const {
    Facility* f = installed_.load(std::memory_order_acquire);
    return f != nullptr ? *f : real_();
  }
  // Installs `f` (not owned; it must outlive its use), or the real form again for
  // nullptr. Returns the one installed before.
  Facility* set(Facility* f) { return installed_.exchange(f, std::memory_order_acq_rel); }

 private:
  RealForm real_;
  std::atomic<Facility*> installed_{nullptr};
};

// The one slot of the facility whose real form `Real` returns.
template <class Facility, Facility& (*Real)()>
Installable<Facility>& slot_of() {
  static auto* slot = new Installable<Facility>(Real);
  return *slot;
}

// Installs a facility for one scope through `Set` and puts the previous one back
// at its end. Meant for tests that install it before the code under test runs.
template <class Facility, Facility* (*Set)(Facility*)>
class ScopedFacility {
 public:
  explicit ScopedFacility(Facility& f) : previous_(Set(&f)) {}
  ~ScopedFacility() { Set(previous_); }
  ScopedFacility(const ScopedFacility&) = delete;
  ScopedFacility& operator=(const ScopedFacility&) = delete;

 private:
  Facility* previous_;
};

}  // namespace macsys
