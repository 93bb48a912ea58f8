// The names the observers hear for the calls that are not operations of an
// interface: the library's loading and unloading, which the watches treat
// apart (the state they change is put back in silence, their time is not
// a call's).
#pragma once

namespace mphost {

constexpr const char* loadingCall = "loading the library";
constexpr const char* unloadingCall = "unloading the library";

}  // namespace mphost
