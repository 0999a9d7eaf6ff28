// A benchmark's command line: "--name value" options and bare "--name" flags
// in any order, each read by the benchmark through one of the getters; done()
// refuses whatever was not read, with the usage line.
#pragma once

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvbench {

class Options {
public:
    Options(int argc, char** argv, std::string usage) : words_(argv + 1, argv + argc), usage_(std::move(usage)) {
        read_.assign(words_.size(), false);
    }

    // The option's value, or `fallback` when it is not given.
    std::string text(std::string_view name, std::string fallback = {}) {
        const auto at = find(name);
        if (at == words_.size()) return fallback;
        if (at + 1 == words_.size()) fail(std::string(name) + " needs a value");
        read_[at + 1] = true;
        return words_[at + 1];
    }
    // A whole number of at least `least`; a smaller one is raised to it.
    long long number(std::string_view name, long long fallback, long long least = 1) {
        const std::string value = text(name);
        if (value.empty()) return fallback;
        try {
            return std::max(least, std::stoll(value));
        } catch (const std::exception&) {
            fail(std::string(name) + " takes a number, not " + value);
        }
    }
    // A comma-separated list; empty when the option is not given.
    std::vector<std::string> list(std::string_view name) {
        std::vector<std::string> out;
        std::stringstream words(text(name));
        for (std::string w; std::getline(words, w, ',');) out.push_back(w);
        return out;
    }
    // The same, as the set a benchmark's --only reads.
    std::set<std::string> set(std::string_view name) {
        const auto l = list(name);
        return {l.begin(), l.end()};
    }
    bool flag(std::string_view name) { return find(name) != words_.size(); }

    // Every word read, or the first one that was not.
    void done() const {
        for (std::size_t i = 0; i < words_.size(); ++i)
            if (!read_[i]) fail("unknown option " + words_[i]);
    }

private:
    std::size_t find(std::string_view name) {
        for (std::size_t i = 0; i < words_.size(); ++i)
            if (!read_[i] && words_[i] == name) {
                read_[i] = true;
                return i;
            }
        return words_.size();
    }
    [[noreturn]] void fail(const std::string& what) const { throw std::runtime_error(what + "\nusage: " + usage_); }

    std::vector<std::string> words_;
    std::vector<bool> read_;
    std::string usage_;
};

}  // namespace kvbench
