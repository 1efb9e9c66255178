#pragma once
// The waits the program makes between retries, kept in one place so that
// tests can shorten them. Values are milliseconds.

namespace sys {

struct Waits {
    int guardRetryMs = 100;       // exclusive access: guard byte attempts
    int exclusiveRetryMs = 1000;  // exclusive access: exclusive byte attempts
    int probePauseMs = 2000;      // between Internet probes
    int databaseRetryMs = 5000;   // between remote database attempts
    int downloadRetryMs = 2000;   // first pause before a download is tried again
    int downloadRetryMaxMs = 8000; // the pause doubles up to this
};

Waits& waits();
void sleepMs(int milliseconds);

} // namespace sys
