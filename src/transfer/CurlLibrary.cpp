/*
 * Loads libcurl on first use and publishes a table of its functions. On the first LoadCurl call,
 * std::call_once runs load. That opens the library, resolves sixteen functions into a local
 * CurlLibrary, and calls global_init. Only then is the table copied into Loaded. On failure,
 * LoadFailure holds the reason, and every later call returns null with the same text.
 */
#include "CurlLibrary.h"

#include "os/SharedLibrary.h"

#include <mutex>

namespace {

#ifdef _WIN32
// The name curl's own MinGW build gives its library, shipped beside the program.
const char* const CurlFileName = "libcurl.dll";
#else
const char* const CurlFileName = "libcurl.so.4";
#endif

// A non-null global_init in Loaded is the success mark that LoadCurl tests.
CurlLibrary Loaded;
std::string LoadFailure;

template <typename F>
bool resolve(sys::SharedLibrary& Library, const char* Name, F& Function)
{
    // The symbol address is cast straight to the function pointer type of the field it fills.
    Function = reinterpret_cast<F>(Library.symbol(Name));
    return Function != nullptr;
}

void load()
{
    // Static, so the library stays loaded for the rest of the run and the resolved pointers stay
    // valid.
    static sys::SharedLibrary library(CurlFileName);
    if (!library.valid()) {
        LoadFailure = library.error();
        return;
    }
    CurlLibrary c;
    // The && chain stops at the first symbol that fails to resolve, and library.error() is then
    // taken as the reason.
    const bool all = resolve(library, "curl_global_init", c.global_init) &&
                     resolve(library, "curl_easy_init", c.easy_init) &&
                     resolve(library, "curl_easy_cleanup", c.easy_cleanup) &&
                     resolve(library, "curl_easy_reset", c.easy_reset) &&
                     resolve(library, "curl_easy_setopt", c.easy_setopt) &&
                     resolve(library, "curl_easy_getinfo", c.easy_getinfo) &&
                     resolve(library, "curl_easy_strerror", c.easy_strerror) &&
                     resolve(library, "curl_multi_init", c.multi_init) &&
                     resolve(library, "curl_multi_cleanup", c.multi_cleanup) &&
                     resolve(library, "curl_multi_add_handle", c.multi_add_handle) &&
                     resolve(library, "curl_multi_remove_handle", c.multi_remove_handle) &&
                     resolve(library, "curl_multi_perform", c.multi_perform) &&
                     resolve(library, "curl_multi_poll", c.multi_poll) &&
                     resolve(library, "curl_multi_info_read", c.multi_info_read) &&
                     resolve(library, "curl_slist_append", c.slist_append) &&
                     resolve(library, "curl_slist_free_all", c.slist_free_all);
    if (!all) {
        LoadFailure = library.error();
        return;
    }
    // global_init is called once for the run, and nothing here calls a matching cleanup.
    if (const CURLcode code = c.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        LoadFailure = std::string(CurlFileName) + ": initialisation failed (" + std::to_string(code) + ")";
        return;
    }
    // Copying only at the end means a partly filled table is never seen through Loaded.
    Loaded = c;
}

} // namespace

const CurlLibrary* LoadCurl(std::string* Why)
{
    static std::once_flag once;
    // A failed load is not tried again; concurrent first callers wait for the single load to
    // finish.
    std::call_once(once, load);
    if (Loaded.global_init)
        return &Loaded;
    if (Why)
        *Why = LoadFailure;
    return nullptr;
}

const CurlLibrary& Curl()
{
    // Before a successful LoadCurl, every pointer in the returned table is null.
    return Loaded;
}
