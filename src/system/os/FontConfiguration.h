#pragma once
// The system's font configuration, read on a thread of its own while the
// rest of start-up runs (Qt, the local tables), so that the window's first
// text does not wait for it. POSIX: fontconfig's configuration files and
// caches (some seventy files on Debian), read by FcInit, which Qt's font
// database then finds done. Windows: nothing to read ahead; no thread.
// The object waits for the thread when it goes, before the program's end.

#include <memory>

namespace sys {

class FontConfigurationLoad {
public:
    FontConfigurationLoad();
    ~FontConfigurationLoad();
    FontConfigurationLoad(const FontConfigurationLoad&) = delete;
    FontConfigurationLoad& operator=(const FontConfigurationLoad&) = delete;

private:
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

} // namespace sys
