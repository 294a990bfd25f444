#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace dizazuzaviru::testkit {

// Sets an environment variable of this process for the life of this, restoring what was there.
class Setting {
public:
    Setting(const char* name, const char* value) : name_(name) {
        if (const char* was = std::getenv(name)) {
            was_ = was;
        }
        ::setenv(name, value, 1);
    }
    ~Setting() {
        if (was_) {
            ::setenv(name_, was_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

private:
    const char* name_;
    std::optional<std::string> was_;
};

} // namespace dizazuzaviru::testkit
