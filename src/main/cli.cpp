/*
 * Turns the argument list into a Cli or an exit status, in passes whose order matters. Negative
 * numbers before "--" are refused, scan_arguments finds options unknown to their scope and the
 * place of "--", and words beyond the scope's room are cut off; only then does CLI11 parse what is
 * left. The options write into locals of parse_cli, and after a good parse the struct of the
 * chosen subcommand is copied into the result. Errors give status 2, help and version output 0.
 */
#include "main/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <ostream>
#include <utility>

namespace vesk::main {

namespace {

constexpr const char* short_description =
    "Vesk Node: a high-performance daemon for the Vesk mesh network";
constexpr const char* long_description =
    "Vesk Node: the native mesh daemon for the Vesk network.\n\n"
    "Provides automatic mesh formation, transparent internet access, distributed state sync, "
    "and seamless auto-updates. Designed to \"just work\" with zero user configuration.";

// Takes what follows the last slash: "/usr/bin/vesk-node" gives "vesk-node", and a path without a
// slash is used whole. The result heads the usage and help texts.
std::string program_name(const std::vector<std::string>& args) {
    if (args.empty()) return "vesk-node";
    const auto& path = args.front();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "Usage: vesk-node app-call [OPTIONS] NAME REDUCER [ARG]": the program, the subcommand, then
// the positionals, optional ones in brackets.
std::string usage_line(const CLI::App& app, const CLI::App* scope) {
    std::string line = "Usage: " + app.get_name();
    if (scope != &app) line += " " + scope->get_name();
    line += " [OPTIONS]";
    if (scope == &app) return line + " [SUBCOMMAND]";
    for (const auto* option : scope->get_options()) {
        if (!option->get_positional()) continue;
        const std::string name = option->get_name();
        line += option->get_required() ? " " + name : " [" + name + "]";
    }
    return line;
}

// Returns the exit status along with writing the message, so that callers can return its result
// directly.
int report_error(const CLI::App& app, const CLI::App* scope, const std::string& what,
                 std::ostream& err) {
    err << "error: " << what << "\n\n"
        << usage_line(app, scope) << "\n\nFor more information, try '--help'.\n";
    return 2;
}

// At most one subcommand can be selected, so the loop runs once or not at all. If the parse failed
// before reaching one, the top level is the scope.
const CLI::App* parsed_scope(const CLI::App& app) {
    const CLI::App* scope = &app;
    for (const auto* sub : app.get_subcommands()) scope = sub;
    return scope;
}

// What a look over the arguments before parsing finds, up to the first "--".
struct Scan {
    // The first option that its scope (the top level, or the subcommand named before it) does
    // not define, with that scope. Looked for before parsing, so that help and version flags,
    // which end the parse where they stand, cannot hide it.
    std::optional<std::pair<std::string, const CLI::App*>> unknown;
    const CLI::App* scope = nullptr;    // where the words before "--" ended up
    std::size_t positionals = 0;        // words taken as the scope's positionals before "--"
    std::optional<std::size_t> marker;  // where "--" stands
};

// Walks the words as the parser will, but changes nothing in `app`. An option is looked up only in
// the scope reached so far, so "app-list --data-dir x" reports "--data-dir" as unknown, while
// "--data-dir x app-list" passes.
Scan scan_arguments(CLI::App& app, const std::vector<std::string>& args) {
    Scan scan;
    CLI::App* scope = &app;
    scan.scope = scope;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            scan.marker = i;
            break;
        }
        // A lone "-" and an empty string count as words, not as options. The first word that names
        // a subcommand switches the scope; later words are positionals even if they match a
        // subcommand's name.
        if (a.size() < 2 || a[0] != '-') {
            if (scope == &app) {
                try {
                    scope = app.get_subcommand(a);
                    scan.scope = scope;
                    continue;
                } catch (const CLI::OptionNotFound&) {
                    // Not a subcommand: the parser reports it.
                }
            }
            ++scan.positionals;
            continue;
        }
        const bool long_form = a[1] == '-';
        // Cuts the name out of a joined value: "--config=a.yaml" is looked up as "--config" and
        // "-ca.yaml" as "-c".
        const std::string name = long_form ? a.substr(0, a.find('=')) : a.substr(0, 2);
        const CLI::Option* option = scope->get_option_no_throw(name);
        if (option == nullptr) {
            scan.unknown = std::pair{name, scope};
            return scan;
        }
        const bool takes_value = option->get_items_expected_max() > 0;
        if (long_form) {
            // Steps over the value, so that in "--data-dir app-list" the second word is not
            // mistaken for a subcommand. If the value is missing, the index passes the end and the
            // loop stops; the parser reports it.
            if (takes_value && a.find('=') == std::string::npos) ++i;
        } else if (takes_value) {
            if (a.size() == 2) ++i;
        } else {
            // Flags written together, as in "-hV".
            for (std::size_t at = 2; at < a.size(); ++at) {
                const std::string flag = std::string("-") + a[at];
                if (scope->get_option_no_throw(flag) == nullptr) {
                    scan.unknown = std::pair{flag, scope};
                    return scan;
                }
            }
        }
    }
    return scan;
}

// How many positional words `scope` takes in all.
std::size_t positional_capacity(const CLI::App& scope) {
    // Sums up to 3 for app-call, 1 for app-install, and 0 for app-list and the top level.
    std::size_t capacity = 0;
    for (const auto* option : scope.get_options()) {
        if (option->get_positional()) {
            capacity += static_cast<std::size_t>(option->get_items_expected_max());
        }
    }
    return capacity;
}

int report_extras(const CLI::App& app, const CLI::App* scope,
                  const std::vector<std::string>& extras, std::ostream& err) {
    std::string what = extras.size() > 1 ? "The following arguments were not expected:"
                                         : "The following argument was not expected:";
    for (const auto& extra : extras) what += " " + extra;
    return report_error(app, scope, what, err);
}

}  // namespace

// from_chars reads a minus sign but no plus sign, so one leading plus is removed first.
std::optional<std::int32_t> parse_i32(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Both checks are needed: "2147483648" sets the error code as out of range, while "12x"
    // converts to 12 without an error and is caught only because the end falls short of the text.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

CliOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CLI::App app(long_description, program_name(args));
    // Replaces the library's own flag, which answers to both -h and --help, and so leaves -h free
    // for the callback below.
    app.set_help_flag("--help", "Print help (see a summary with '-h')");
    app.set_version_flag("-V,--version", "vesk-node 0.1.0", "Print version");
    app.require_subcommand(0, 1);
    // -h gives the one-line description, --help the long one.
    app.add_flag_callback(
        "-h",
        [&app] {
            // The description has to change before the throw, because the handler that catches it
            // prints app.help() with whatever description is set by then.
            app.description(short_description);
            throw CLI::CallForHelp();
        },
        "Print help (see more with '--help')");

    Cli cli;
    std::string config, data_dir;
    app.add_option("-c,--config", config,
                   "Path to the configuration file (YAML). Default: /etc/vesk/config.yaml or "
                   "~/.config/vesk/config.yaml")
        ->type_name("CONFIG")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_option("--data-dir", data_dir, "Override the data directory path")
        ->type_name("DATA_DIR")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // Any text is accepted as a level here; parsing does not check it against the names in the
    // help text.
    app.add_option("--log-level", cli.log_level, "Log level (error, warn, info, debug, trace)")
        ->type_name("LOG_LEVEL")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->capture_default_str();

    // The options keep references to these locals and fill them during the parse, so they must
    // stay alive and in place until then.
    AppInstall install;
    auto* install_cmd = app.add_subcommand("app-install", "Install a WASM app from a file");
    install_cmd->add_option("WASM_PATH", install.wasm_path, "Path to the .wasm file")->required();
    install_cmd->add_option("-n,--name", install.name, "App name")->type_name("NAME")->required();
    install_cmd->add_option("-v,--version", install.version, "App version")
        ->type_name("VERSION")
        ->capture_default_str();

    AppUninstall uninstall;
    auto* uninstall_cmd = app.add_subcommand("app-uninstall", "Uninstall a WASM app");
    uninstall_cmd->add_option("NAME", uninstall.name, "App name to remove")->required();

    AppCall call;
    // Kept as text so that parse_i32 alone decides what counts as a number. The validator below
    // accepts by returning an empty string and refuses by returning the message.
    std::string arg_text = "0";
    auto* call_cmd = app.add_subcommand("app-call", "Call a reducer on an installed app");
    call_cmd->add_option("NAME", call.name, "App name")->required();
    call_cmd->add_option("REDUCER", call.reducer, "Reducer function name")->required();
    call_cmd->add_option("ARG", arg_text, "Integer argument (default 0)")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                if (parse_i32(value)) return {};
                return "invalid value '" + value + "': not a signed 32-bit integer";
            },
            "INT32", "i32"))
        ->capture_default_str();

    auto* list_cmd = app.add_subcommand("app-list", "List installed apps");

    std::string help_topic;
    auto* help_cmd =
        app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_cmd->add_option("SUBCOMMAND", help_topic, "The subcommand whose help to print");

    for (auto* sub : {install_cmd, uninstall_cmd, call_cmd, list_cmd, help_cmd}) {
        sub->set_help_flag("-h,--help", "Print help");
    }

    // A negative number before "--" is an unknown short option, never a value.
    std::vector<std::string> rest;
    bool options_ended = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "--") options_ended = true;
        // "app-call demo add -5" stops here with the tip, while "app-call demo add -- -5" passes
        // -5 on as the argument.
        if (!options_ended && a.size() > 1 && a[0] == '-' && a[1] >= '0' && a[1] <= '9') {
            err << "error: unexpected argument '" << a << "' found\n\n"
                << "  tip: to pass '" << a << "' as a value, use '-- " << a << "'\n\n"
                << "For more information, try '--help'.\n";
            return 2;
        }
        rest.push_back(a);
    }
    // Needs the words in command-line order, so it runs before the reversal below.
    const Scan scan = scan_arguments(app, rest);
    if (scan.unknown) {
        return report_error(app, scan.unknown->second,
                            "unexpected argument '" + scan.unknown->first + "' found", err);
    }
    // After "--" every word is a positional of the scope before it. The parser would hand the
    // words its scope has no room for back to the top level, as options again, so they are
    // kept from it and reported as extras, in order.
    std::vector<std::string> surplus;
    if (scan.marker) {
        // For "app-call demo -- add 5 6" the capacity is 3 and one word is already taken, so the
        // room is 2: "add" and "5" are kept and "6" becomes surplus.
        const std::size_t capacity = positional_capacity(*scan.scope);
        // The comparison keeps the unsigned subtraction from wrapping when too many words came
        // before the marker, as in "app-list x -- y" with capacity 0 and one word taken.
        const std::size_t room = capacity > scan.positionals ? capacity - scan.positionals : 0;
        const auto words = rest.begin() + static_cast<std::ptrdiff_t>(*scan.marker) + 1;
        const auto kept = std::min(room, static_cast<std::size_t>(rest.end() - words));
        surplus.assign(words + static_cast<std::ptrdiff_t>(kept), rest.end());
        rest.erase(words + static_cast<std::ptrdiff_t>(kept), rest.end());
        if (kept == 0) rest.pop_back();  // the marker alone: nothing left for it to mark
    }
    // CLI11 takes the words of a vector from its back, so the first one has to stand last.
    std::reverse(rest.begin(), rest.end());

    // The narrower catches must come before ParseError, their common base, or help and version
    // requests would be reported as errors with status 2.
    try {
        app.parse(rest);
    } catch (const CLI::CallForHelp&) {
        // help() passes on to a selected subcommand, so this also serves "app-call --help".
        out << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::CallForVersion&) {
        out << "vesk-node 0.1.0\n";
        return 0;
    } catch (const CLI::ExtrasError&) {
        // The parser's own text lists them backwards.
        const CLI::App* scope = parsed_scope(app);
        auto extras = scope->remaining();
        // The surplus words stood behind whatever the parser left over, so appending them keeps
        // the command line's order.
        extras.insert(extras.end(), surplus.begin(), surplus.end());
        return report_extras(app, scope, extras, err);
    } catch (const CLI::ParseError& e) {
        return report_error(app, parsed_scope(app), e.what(), err);
    }
    // Reached only when the parser accepted the rest, so help, version output or a missing
    // required option takes precedence over surplus words.
    if (!surplus.empty()) return report_extras(app, parsed_scope(app), surplus, err);

    if (help_cmd->parsed()) {
        // help() would describe the selected "help" subcommand itself.
        auto formatter = app.get_formatter();
        if (help_topic.empty()) {
            out << formatter->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
            return 0;
        }
        // The lookup throws for a name that is no subcommand, which ends in the message and status
        // 2 below.
        try {
            auto* topic = app.get_subcommand(help_topic);
            // Named as "app-call -h" names it: program, then subcommand.
            const std::string usage_name = app.get_name() + " " + topic->get_name();
            out << formatter->make_help(topic, usage_name, CLI::AppFormatMode::Normal);
            return 0;
        } catch (const CLI::OptionNotFound&) {
            err << "error: unrecognized subcommand '" << help_topic << "'\n";
            return 2;
        }
    }

    // The count tells an option given with an empty value from one that was not given, which stays
    // nullopt.
    if (!config.empty() || app.count("--config") > 0) cli.config = config;
    if (app.count("--data-dir") > 0) cli.data_dir = data_dir;
    // Without a subcommand none of these branches runs and cli.command stays empty.
    if (install_cmd->parsed()) {
        cli.command = install;
    } else if (uninstall_cmd->parsed()) {
        cli.command = uninstall;
    } else if (call_cmd->parsed()) {
        // The validator only judged the text, so the number itself is read here. The default "0"
        // goes the same way.
        auto arg = parse_i32(arg_text);
        if (!arg) return 2;
        call.arg = *arg;
        cli.command = call;
    } else if (list_cmd->parsed()) {
        cli.command = AppList{};
    }
    return cli;
}

}  // namespace vesk::main
