#pragma once
// Command-line walking for the fidelity tools: each option's value, or the usage and exit 2.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fidelityargs {

class Args {
public:
    Args(int argc, char** argv, void (*usage)()) : argc_(argc), argv_(argv), usage_(usage) {}
    // The next argument, false after the last.
    bool next(std::string& arg)
    {
        if (++i_ >= argc_)
            return false;
        arg = argv_[i_];
        return true;
    }
    const char* value()
    {
        if (i_ + 1 >= argc_)
            fail();
        return argv_[++i_];
    }
    // The scene's window and rate, which both tools take; x and y may be optional.
    bool sceneOption(const std::string& a, auto& x, auto& y, int& width, int& height, int& rate)
    {
        int* target = a == "--width" ? &width : a == "--height" ? &height : a == "--rate" ? &rate : nullptr;
        if (target)
            *target = atoi(value());
        else if (a == "--x")
            x = atoi(value());
        else if (a == "--y")
            y = atoi(value());
        else
            return false;
        return true;
    }
    [[noreturn]] void fail()
    {
        usage_();
        exit(2);
    }

private:
    int argc_;
    char** argv_;
    void (*usage_)();
    int i_ = 0;
};

} // namespace fidelityargs
