#include "macsys/app.hpp"

namespace macsys {

namespace {

Installable<App>& slot() {
  static auto* s = new Installable<App>(&system_app);
  return *s;
}

}  // namespace

App& app() { return slot().get(); }

App* set_app(App* facility) { return slot().set(facility); }

}  // namespace macsys
