// An errno in words, the one place the tools turn a system error into text.
// Safe on the batch's threads, unlike strerror.
#pragma once

#include <string>

namespace nsm {

// As the system words it ("No such file or directory").
[[nodiscard]] std::string system_reason(int error);
// The same in lower case, for the middle of a sentence ("no such file or directory").
[[nodiscard]] std::string plain_reason(int error);

}  // namespace nsm
