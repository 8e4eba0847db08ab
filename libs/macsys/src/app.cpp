/*
 * Both functions name the same slot, so set_app changes what app returns.
 */
#include "macsys/app.hpp"

namespace macsys {

App& app() { return slot_of<App, &system_app>().get(); }

App* set_app(App* facility) { return slot_of<App, &system_app>().set(facility); }

}  // namespace macsys
