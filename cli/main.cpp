#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "cli/CommandTable.hpp"
#include "platform/DescriptorStream.hpp"

int main(int argc, char** argv) {
    // A write to a closed pipe or socket must fail with an error, never end the tool.
    std::signal(SIGPIPE, SIG_IGN);

    // Standard input, output and error as the standard streams behave: input flushes the output
    // before it reads, errors go out at once. Each is made on its first use only.
    std::optional<velantrix::DescriptorInputStream> in;
    std::optional<velantrix::DescriptorOutputStream> out;
    std::optional<velantrix::DescriptorOutputStream> err;
    const auto output = [&]() -> std::ostream& {
        if (!out)
            out.emplace(1);
        return *out;
    };
    const velantrix::CommandIO io{
        velantrix::StreamHandle<std::istream>([&]() -> std::istream& {
            if (!in) {
                in.emplace(0);
                in->tie(&output());
            }
            return *in;
        }),
        velantrix::StreamHandle<std::ostream>(output),
        velantrix::StreamHandle<std::ostream>([&]() -> std::ostream& {
            if (!err) {
                err.emplace(2);
                *err << std::unitbuf;
            }
            return *err;
        }),
    };

    const std::vector<std::string> arguments(argv, argv + argc);
    const int status = velantrix::CommandTable::dispatch(arguments, io);
    if (out)
        out->flush();
    if (err)
        err->flush();
    return status;
}
