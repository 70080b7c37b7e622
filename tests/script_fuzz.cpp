// libFuzzer target for the reading of a rebuild.sh found in a folder: any
// bytes are read without a crash, and read as a list only where they start
// as this tool's script does; any files, written as the script, read back
// as exactly those files, in their order.
#include "image/image.h"
#include "unpack/plan.h"
#include "unpack/script.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A plan that names `arguments` for the script after the fixed files.
image_plan plan_naming(const std::vector<std::string>& arguments) {
    image_plan plan;
    plan.files.resize(BUILTIN_COMPONENT_COUNT);
    for (const std::string& argument : arguments) {
        planned_file file;
        file.argument_at = static_cast<std::uint32_t>(plan.paths.size());
        plan.paths += argument;
        plan.paths.push_back('\0');
        plan.files.push_back(file);
    }
    return plan;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<std::string> files;
    if (input.ConsumeBool()) {
        const std::string text = input.ConsumeRemainingBytesAsString();
        if (read_script(text, files) == script_reading::files &&
            text.compare(0, script_head().size(), script_head()) != 0)
            std::abort();
        return 0;
    }
    std::vector<std::string> arguments;
    while (input.remaining_bytes() > 0 && arguments.size() < 64) {
        std::string argument = input.ConsumeRandomLengthString(64);
        arguments.push_back(argument.substr(0, argument.find('\0')));
    }
    if (read_script(script_text(plan_naming(arguments)), files) != script_reading::files ||
        files != arguments)
        std::abort();
    return 0;
}
