// The zeva command-line tool: commands register themselves with
// ZEVA_CLI_COMMAND and share one argument parser and one output form
// (plain lines, or JSON with --json).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cli {

// Arguments after the command name: positionals and --options. An option
// listed in value_options takes the next word as its value; every other
// --word is a flag.
class Args {
public:
    Args(int argc, char** argv, const std::vector<std::string>& value_options);

    const std::vector<std::string>& positional() const { return positional_; }
    bool flag(const std::string& name) const;
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::string value(const std::string& name, const std::string& fallback = "") const;
    // Throws std::invalid_argument on text that is not a number.
    double number(const std::string& name, double fallback) const;
    int integer(const std::string& name, int fallback) const;
    const std::string& error() const { return error_; }

private:
    std::vector<std::string> positional_;
    std::map<std::string, std::string> values_;
    std::vector<std::string> flags_;
    std::string error_;
};

double parse_number(const std::string& text);
int parse_integer(const std::string& text);

// Output record: one object of named values, printed as "name: value" lines
// or as one JSON object.
class Output {
public:
    explicit Output(bool json) : json_(json) {}
    void add(const std::string& key, const std::string& text);
    void add(const std::string& key, double number);
    void add(const std::string& key, long long number);
    void add(const std::string& key, int number) { add(key, static_cast<long long>(number)); }
    // A list of records, printed as numbered lines or a JSON array.
    void add_list(const std::string& key, const std::vector<Output>& items);
    std::string str(int indent = 0) const;
    void print() const;

private:
    bool json_;
    std::vector<std::pair<std::string, std::string>> fields_;  // key, rendered value
    std::vector<bool> quoted_;
};

std::string json_escape(const std::string& s);
// Text for a ZEVA_ status code ("ZEVA_E_BAD_ARGUMENT (-4)").
std::string status_text(int status);

struct Command {
    std::string usage;    // "detect PICTURE [--size N]"
    std::string summary;  // one line
    std::vector<std::string> value_options;
    std::function<int(const Args&, bool json)> run;  // returns the process exit code
};

std::map<std::string, Command>& registry();

struct Registrar {
    Registrar(const std::string& name, Command command) { registry()[name] = std::move(command); }
};

}  // namespace cli

#define ZEVA_CLI_CONCAT2(a, b) a##b
#define ZEVA_CLI_CONCAT(a, b) ZEVA_CLI_CONCAT2(a, b)
#define ZEVA_CLI_COMMAND(name, ...) \
    static ::cli::Registrar ZEVA_CLI_CONCAT(zeva_cli_registrar_, __LINE__)(name, ::cli::Command{__VA_ARGS__})
