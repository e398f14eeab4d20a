// The message of the exception a call throws, for tests that compare exact
// error texts.
#pragma once

#include <exception>
#include <string>

namespace zmtest {

// what() of the std::exception `call` throws, or "no exception".
template <typename Call>
std::string errorOf(Call call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace zmtest
