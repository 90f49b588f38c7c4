#pragma once
#include <string>
#include <vector>

// One entry of an option table: id, option text, argument kind.
struct SOption {
    int id;                 // -1 ends the table
    const char* text;
    int argument;           // 0 none, 1 required (next word or after "=")
};

enum : int { OPTION_ARG_NONE = 0, OPTION_ARG_REQUIRED = 1 };

// Table-driven command-line option parser.
//  - Only words beginning with "-" are options; other words are moved behind
//    the options and otherwise ignored.
//  - Matching is case-sensitive. A word equal to an entry's text selects it;
//    otherwise a word that is a prefix of exactly one longer entry with the same
//    leading hyphens selects that entry. One-letter entries match only exactly.
//  - A value follows in the next word, or after "=" in the same word. A next
//    word that begins with "-" is not taken as a value; the option is in error
//    and that word is parsed as an option in its turn.
class OptionParser {
public:
    enum class Status { Ok, NoMatch, Ambiguous, MissingValue, UnexpectedValue };

    OptionParser(int argc, char** argv, const SOption* table);

    // Advances to the next option word; false when the words are used up.
    bool Next();
    Status LastError() const { return status; }
    int OptionId() const { return entry ? entry->id : -1; }
    const char* OptionText() const { return entry ? entry->text : word.c_str(); }
    const char* OptionArg() const { return hasValue ? value.c_str() : nullptr; }

    // The words in the order the parser leaves them: the program path, the
    // words taken so far, the words not yet looked at, then the non-option words.
    std::vector<std::string> Words() const;

private:
    const SOption* findEntry(const std::string& name, Status& why) const;

    std::vector<std::string> args;
    const SOption* table;
    size_t next = 1;
    std::vector<std::string> taken;
    std::vector<std::string> nonOptions;
    const SOption* entry = nullptr;
    Status status = Status::Ok;
    std::string word;
    std::string value;
    bool hasValue = false;
};
