#pragma once

#include <csignal>
#include <sys/resource.h>

namespace dizazuzaviru::testkit {

// While it lives, no file of this process can grow past `bytes`: a write beyond fails with EFBIG
// (the signal that would otherwise end the process is ignored). It stands in for a full disk, so
// a test can make any file write fail, even as root, without touching what the writer names.
class WriteLimit {
public:
    explicit WriteLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~WriteLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    WriteLimit(const WriteLimit&) = delete;
    WriteLimit& operator=(const WriteLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

} // namespace dizazuzaviru::testkit
