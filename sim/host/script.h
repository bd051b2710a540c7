// The host's script subset: a tokenizer, a parser and the runner behind
// ExecuteMAXScriptScript.
//
// Grammar (keywords and names are case-insensitive; statements are
// separated by newlines or ';'; empty statements are allowed):
//   statement := "animButtonState" "=" bool
//              | "sliderTime" "=" ["-"] integer ["f"]
//              | "max" "set" "key" "on" "selected"
//              | "max" "time" ("forward" | "back" | "start" | "end")
//   bool      := "not" bool | "(" bool ")" | "true" | "false" | "animButtonState"
// Meaning: animButtonState is the animate (auto-key) mode; sliderTime is the
// current time in frames; "max set key on selected" keys every selected
// node's current local transform at the current time; "max time
// forward/back" step one frame, stopping at the animation range's ends;
// "max time start/end" go to the range's ends. Time changes go through
// Host::SetTime with redraw.
//
// The whole script is parsed before any statement runs, so a script with an
// error changes nothing.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace sim::script {

enum class TokenKind { Name, Integer, Equals, LParen, RParen, Minus, Separator, End, Invalid };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;          // lower-cased for names; the raw text otherwise
    long long value = 0;       // Integer
    bool frameSuffix = false;  // Integer written as "<n>f"
    std::size_t pos = 0;       // byte offset in the script
};

// Splits a UTF-8 script into tokens, ending with one End token. A character
// outside the subset gives an Invalid token (and the tokens stop there).
std::vector<Token> Tokenize(const std::string& text);

// A bool expression as a tree: leaves are constants or the variable.
struct BoolExpr {
    enum class Kind { Const, Var, Not } kind = Kind::Const;
    bool value = false;         // Const
    std::vector<BoolExpr> arg;  // Not: exactly one
};
bool Evaluate(const BoolExpr& e, bool animButtonState);

struct SetAnimButton {
    BoolExpr value;
};
struct SetSliderTime {
    long long frames = 0;
};
struct SetKeyOnSelected {};
struct TimeStep {
    enum class Dir { Forward, Back, Start, End } dir = Dir::Forward;
};
using Statement = std::variant<SetAnimButton, SetSliderTime, SetKeyOnSelected, TimeStep>;

struct ParseResult {
    bool ok = false;
    std::vector<Statement> statements;
    std::string error;  // "<what> at <pos>" when !ok
};

// Parses a UTF-8 script. Never throws.
ParseResult Parse(const std::string& text);

}  // namespace sim::script
