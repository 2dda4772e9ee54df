#include "win386/win386.h"

#include <cstdio>
#include <cstdlib>

namespace oxal {

std::unique_ptr<Win386> Win386::boot(Machine&) {
    std::fprintf(stderr, "oxal: enhanced mode is not available in this build\n");
    std::abort();
}

}  // namespace oxal
