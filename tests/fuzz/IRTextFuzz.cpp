// IR code text as code sets, user codes and learning gateways deliver it: Pronto hex and the IR
// gateway's timing text, through every conversion. What the hub converts to timing text must read
// back as Pronto.
//
// Input: [toggle (bit 0)] [code text...]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "codesets/IRConversion.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    const bool toggle = (input.takeByte() & 1) != 0;
    const auto rest = input.rest();
    const std::string_view code(reinterpret_cast<const char*>(rest.data()), rest.size());

    (void)IRConversion::flattenPronto5000(code, toggle);
    (void)IRConversion::flattenPronto5001(code, toggle);
    (void)IRConversion::flattenPronto6000(code, toggle);
    (void)IRConversion::flattenPronto6001(code, toggle);

    std::optional<std::string> toggle0, toggle1;
    const bool converted = IRConversion::convertProntoToGC(code, &toggle0, &toggle1);
    fuzzCheck(!converted || toggle0, "a conversion delivers its timing text");
    if (const auto timing = IRConversion::gcFromProntoCode(code)) {
        // Each variant reads back (an odd number of timings, which a bad Pronto code can give,
        // still delivers its text).
        for (std::size_t start = 0, end; start <= timing->size(); start = end + 1) {
            end = std::min(timing->find(';', start), timing->size());
            std::optional<std::string> back;
            (void)IRConversion::convertGCToPronto(std::string_view(*timing).substr(start, end - start), &back);
            fuzzCheck(back.has_value(), "timing text the hub made reads back as Pronto");
        }
    }

    std::optional<std::string> pronto;
    (void)IRConversion::convertGCToPronto(code, &pronto);
    if (const auto back = IRConversion::prontoFromGCCode(code)) (void)IRConversion::gcFromProntoCode(*back);
    return 0;
}
