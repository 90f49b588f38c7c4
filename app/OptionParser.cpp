/*
 * Walks the argument words one option at a time against a table ended by an id of -1. Next keeps
 * words that do not start with '-' aside, takes the next option word and splits off any value
 * after '='. It then finds the entry and, for an option that needs a value, takes the following
 * word unless that word starts with '-'. Each call resets the per-option state and records a
 * Status, so the caller checks the status after every true return; false means no option word is
 * left.
 */
#include "app/OptionParser.h"

#include <cstring>

namespace {
size_t leadingHyphens(const std::string& text) {
    size_t n = 0;
    while (n < text.size() && text[n] == '-') ++n;
    return n;
}

bool isOptionWord(const std::string& word) { return !word.empty() && word[0] == '-'; }
}  // namespace

OptionParser::OptionParser(int argc, char** argv, const SOption* optionTable) : table(optionTable) {
    // A null argv entry is kept as empty text, so the word positions stay in step with argv.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
}

const SOption* OptionParser::findEntry(const std::string& name, Status& why) const {
    for (const SOption* e = table; e->id != -1; ++e)
        if (name == e->text) return e;

    // Abbreviations: only of entries longer than one letter, with the same
    // number of leading hyphens, and never a lone hyphen.
    size_t hyphens = leadingHyphens(name);
    // A word with no hyphen, or made only of hyphens such as "--", is never tried as a prefix.
    if (hyphens == 0 || name.size() == hyphens) {
        why = Status::NoMatch;
        return nullptr;
    }
    const SOption* found = nullptr;
    int candidates = 0;
    for (const SOption* e = table; e->id != -1; ++e) {
        std::string text = e->text;
        // Only entries with more than one letter after their hyphens can be abbreviated.
        if (text.size() <= leadingHyphens(text) + 1) continue;  // one-letter entry
        if (leadingHyphens(text) != hyphens) continue;
        if (text.compare(0, name.size(), name) != 0) continue;
        found = e;
        ++candidates;
    }
    if (candidates == 1) return found;
    // Two or more matching entries give Ambiguous rather than a guess.
    why = candidates == 0 ? Status::NoMatch : Status::Ambiguous;
    return nullptr;
}

bool OptionParser::Next() {
    entry = nullptr;
    hasValue = false;
    value.clear();
    status = Status::Ok;

    while (next < args.size() && !isOptionWord(args[next])) nonOptions.push_back(args[next++]);
    if (next >= args.size()) return false;

    word = args[next++];
    taken.push_back(word);

    std::string name = word;
    bool inlineValue = false;
    size_t eq = word.find('=');
    if (eq != std::string::npos) {
        name = word.substr(0, eq);
        value = word.substr(eq + 1);
        inlineValue = true;
    }

    Status why = Status::NoMatch;
    entry = findEntry(name, why);
    if (!entry) {
        status = why;
        return true;
    }
    if (entry->argument == OPTION_ARG_NONE) {
        if (inlineValue) status = Status::UnexpectedValue;
        return true;
    }
    if (inlineValue) {
        hasValue = true;
        return true;
    }
    // A following word that starts with '-' is left for the next call, so "-b -5" gives
    // MissingValue for -b.
    if (next < args.size() && !isOptionWord(args[next])) {
        value = args[next++];
        taken.push_back(value);
        hasValue = true;
        return true;
    }
    status = Status::MissingValue;
    return true;
}

// Rebuilds the line for logging: the first argument, the option words and values taken, the words
// not yet read, then the non-option words set aside while skipping.
std::vector<std::string> OptionParser::Words() const {
    std::vector<std::string> words;
    if (!args.empty()) words.push_back(args[0]);
    words.insert(words.end(), taken.begin(), taken.end());
    for (size_t i = next; i < args.size(); ++i) words.push_back(args[i]);
    words.insert(words.end(), nonOptions.begin(), nonOptions.end());
    return words;
}
