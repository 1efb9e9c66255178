#include "os/FontConfiguration.h"

#include <fontconfig/fontconfig.h>

#include <system_error>
#include <thread>

namespace sys {

struct FontConfigurationLoad::Thread {
    std::thread thread;
};

FontConfigurationLoad::FontConfigurationLoad()
{
    try {
        auto t = std::make_unique<Thread>();
        // fontconfig sets up its configuration once per process, whichever
        // thread asks first; Qt asking meanwhile waits for it or reads it too.
        t->thread = std::thread([] { FcInit(); });
        thread_ = std::move(t);
    } catch (const std::system_error&) {
        // No thread: Qt reads the configuration when it needs it.
    }
}

FontConfigurationLoad::~FontConfigurationLoad()
{
    if (thread_ && thread_->thread.joinable())
        thread_->thread.join();
}

} // namespace sys
