// The class-level conversions the feedback and polling paths need: poll command names, native
// volume and speed to the controller's scale.
#include <array>
#include <cmath>

#include "activities/ActivityController.h"

// Types 1 and 25 share one command, as do 2 and 26, so the command name alone does not tell which
// type was asked for. A type without a case gives nullopt rather than an empty name.
std::optional<std::string> ActivityController::feedbackCommand(std::int64_t type) {
    switch (type) {
        case 0: return ".STATUS";
        case 1:
        case 25: return ".INPUT STATUS";
        case 2:
        case 26: return ".MODE STATUS";
        case 3: return ".MUTE STATUS";
        case 4: return ".VOLUME STATUS";
        case 5: return ".POWER STATUS";
        case 10: return ".CHAPTER STATUS";
        case 13: return ".TOTAL ELAPSED STATUS";
        case 14: return ".TOTAL REMAINING STATUS";
        case 500: return ".CHANNEL STATUS";
        case 1000: return ".LIGHT STATUS";
        case 1001: return ".BUFFER STATUS";
        default: return std::nullopt;
    }
}

namespace {

// Format 302: 0..200 on the controller's scale against 0..512 on the device.
const std::array<int, 513>& format302Backward() {
    // The lambda fills the table on the first call and later calls share it; the language runs
    // this initialiser once even when threads race to it.
    static const std::array<int, 513> table = [] {
        std::array<int, 513> backward{};
        std::array<bool, 513> reached{};
        for (int k = 0; k <= 200; ++k) {
            // One step of k is 2.56 device units, so no two steps land on the same n: k = 1, 2, 3
            // reach 2, 5, 7, and k = 200 reaches 512.
            const int n = static_cast<int>(std::floor(k * 512.0 / 200.0));
            backward[static_cast<std::size_t>(n)] = k;
            reached[static_cast<std::size_t>(n)] = true;
        }
        // A gap takes the entry above it, so the walk must go downwards from 511, with 512 already
        // filled. Entries 4 and 3 become 2, copied from entry 5, and entry 1 becomes 1.
        for (int n = 511; n >= 1; --n)
            if (!reached[static_cast<std::size_t>(n)]) {
                backward[static_cast<std::size_t>(n)] = backward[static_cast<std::size_t>(n + 1)];
                reached[static_cast<std::size_t>(n)] = true;
            }
        return backward;
    }();
    return table;
}

}  // namespace

// In format 5 a reading of 40.5 gives 41 - 82 = -41; in format 11 a reading of 161 gives 80.5. A
// format without a case passes the value through.
double ActivityController::ntohVolume(double value, std::int32_t feedbackFormat) {
    switch (feedbackFormat) {
        case 5: return std::ceil(value) - 82.0;
        case 11: return value * 0.5;
        case 302: {
            const double n = std::floor(value);
            // The range test is negated so that NaN, which fails both comparisons, also returns 0
            // instead of becoming an index.
            if (!(n >= 0 && n <= 512)) return 0;
            return format302Backward()[static_cast<std::size_t>(n)];
        }
        default: return value;
    }
}

double ActivityController::ntohSpeed(double r, std::int64_t feedbackFormat) {
    switch (feedbackFormat) {
        case 0:
        case 1:
        case 5: return r;
        case 2:
            // The first match wins, so the order of the tests matters: 0.8 fails the test for
            // 0.76, passes the one for 0.81 and gives -6.
            if (r < 0.5) return -8;
            if (r < 0.76) return -7;
            if (r < 0.81) return -6;
            if (r < 0.84) return -5;
            if (r < 0.87) return -4;
            if (r < 0.91) return -3;
            if (r < 0.95) return -2;
            if (r < 1) return -1;
            if (r == 1) return 1;
            if (r <= 1.05) return 2;
            if (r <= 1.09) return 3;
            if (r > 1.1 && r <= 1.14) return 4;
            if (r > 1.14 && r <= 1.19) return 5;
            if (r > 1.19 && r <= 2.01) return 6;
            if (r > 2.01 && r <= 3.01) return 7;
            if (r > 3.01) return 8;
            return 1;
        case 3: {
            // Truncation is towards zero, so -2.7 counts as -2. The result is a step number, not
            // the rate: 8 gives 4 and -32 gives -6.
            switch (static_cast<long long>(std::trunc(r))) {
                case -32: return -6;
                case -16: return -5;
                case -8: return -4;
                case -4: return -3;
                case -2: return -2;
                case -1: return -1;
                case 2: return 2;
                case 4: return 3;
                case 8: return 4;
                case 16: return 5;
                case 32: return 6;
                default: return 1;
            }
        }
        case 4: {
            // The cases amount to the value divided by 256: 512 gives 2 and -64 gives -0.25. 256
            // itself has no case because the default already gives its 1.
            switch (static_cast<long long>(std::trunc(r))) {
                case -4096: return -16;
                case -2560: return -10;
                case -1024: return -4;
                case -512: return -2;
                case -256: return -1;
                case -128: return -0.5;
                case -64: return -0.25;
                case 0: return 0;
                case 64: return 0.25;
                case 128: return 0.5;
                case 512: return 2;
                case 1024: return 4;
                case 2560: return 10;
                case 4096: return 16;
                default: return 1;
            }
        }
        default: return 1;
    }
}
