#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace tessarin::ombrant
{
// One option of a tool: a flag (`flag` set) or an option with a value (`value` set).
struct CommandLineOption
{
    const char* name;
    std::function<void()> flag;
    std::function<void(const juce::String&)> value;
};

// Walks the arguments after the program's name, each as the shell passed it, in order, so that
// a value is never read as an option (`--name -h` names something "-h"). Takes `--option value`
// and `--option=value`. False when the tool must not start: `problem` then says why, or is
// empty for --help or -h, and the caller prints its usage.
inline bool parseCommandLine(const juce::StringArray& arguments,
                             const std::vector<CommandLineOption>& options, juce::String& problem)
{
    // Filled one by one rather than through ArgumentList's constructors, which trim and unquote
    // every argument and drop empty ones: `--channel "" --input x.wav` would then read a channel
    // named "--input".
    juce::ArgumentList args("tool", juce::StringArray());
    for (const auto& text : arguments)
        args.arguments.add({text});

    problem = {};
    for (int i = 0; i < args.size(); ++i)
    {
        const auto arg = args[i];
        if (arg == "--help|-h")
            return false;
        const auto option = std::find_if(options.begin(), options.end(),
                                         [&](const CommandLineOption& o)
                                         { return o.flag ? arg.text == o.name : arg == o.name; });
        if (option == options.end())
        {
            problem = "unknown option " + arg.text;
            return false;
        }
        if (option->flag)
        {
            option->flag();
            continue;
        }
        // ArgumentList::getValueForOption reads a long option's value only after an '='.
        if (arg.text.containsChar('='))
            option->value(arg.getLongOptionValue());
        else if (i + 1 < args.size())
            option->value(args[++i].text);
        else
        {
            problem = arg.text + " needs a value";
            return false;
        }
    }
    return true;
}
} // namespace tessarin::ombrant
