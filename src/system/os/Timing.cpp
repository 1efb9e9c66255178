/*
 * One shared Waits instance that tests may change, and a sleep that does nothing for zero or
 * negative values.
 */
#include "Timing.h"

#include <chrono>
#include <thread>

namespace sys {

Waits& waits()
{
    static Waits instance;
    return instance;
}

void sleepMs(int milliseconds)
{
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace sys
