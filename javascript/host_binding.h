// The Windows binding of a kelvara addon's delayed imports to its host,
// shared by kelvara.node (lib.cpp) and kelvara_batch.node (batch.cpp): each
// library has its own hook pointer, so each includes this once, at the end.
//
#ifndef KELVARA_JAVASCRIPT_HOST_BINDING_H
#define KELVARA_JAVASCRIPT_HOST_BINDING_H

#if defined(_WIN32) && !defined(KELVARA_WITHOUT_HOST_BINDING_HOOK)
// The Node-API functions (and the batch addon's two libuv thread functions)
// are delayed imports from a library named "node.exe", bound at their first
// call. The host may be an executable of
// any name that exports Node-API, so the hook answers the pre-load
// notification for that name with the hosting executable itself; everything
// else goes the platform's usual way. (The tests build without this block to
// show that a renamed host cannot load the addon then.)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <delayimp.h>

namespace kelvara {
namespace {

// The whole name, ASCII letters compared without regard to case.
bool names_host(char const* name) {
    char const* const host = "node.exe";
    for (std::size_t i = 0;; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != host[i]) return false;
        if (c == '\0') return true;
    }
}

static_assert(dliNotePreLoadLibrary == 1, "the notification before a library is loaded");

FARPROC WINAPI host_binding_hook(unsigned code, PDelayLoadInfo info) {
    if (code == dliNotePreLoadLibrary && names_host(info->szDll))
        return reinterpret_cast<FARPROC>(GetModuleHandleA(nullptr));
    return nullptr;
}

} // namespace
} // namespace kelvara

// The pointer that the delay-load helper reads; a constant initialiser, so
// it is in place before the first delayed call, registration's own.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = kelvara::host_binding_hook;
}
#endif

#endif
