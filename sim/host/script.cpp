// The host's script subset: tokenizer, parser and runner.
#include "sim/host/script.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "sim/host/host_app.h"

namespace sim::script {

namespace {

// Turns a short script text into host actions in three stages. Tokenize cuts the text into tokens,
// Parser builds a list of statements from them, and Runner applies each statement to the Host.
// Host::RunScript drives the stages and starts running after the whole text has parsed, so a
// syntax error in the last statement means the earlier ones have no effect either. Syntax errors
// travel as ParseError inside the parser and leave Parse as text in the result. Statement values
// are evaluated at run time, so a statement sees what the ones before it did to the host.
bool IsNameStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
// The cast matters: the ctype functions are undefined for negative values, which a plain char can
// hold for bytes above 0x7F.
bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

// The result is never empty and its last token is either End or Invalid, which Parser::Peek relies
// on. Scanning stops at the first invalid text. Positions are zero-based byte offsets into text.
std::vector<Token> Tokenize(const std::string& text) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        Token tok;
        tok.pos = i;
        // A carriage return counts as blank, so a CRLF line end gives one separator, from the
        // newline.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '\n' || c == ';') {
            tok.kind = TokenKind::Separator;
            tok.text = std::string(1, c);
            ++i;
        } else if (c == '=' || c == '(' || c == ')' || c == '-') {
            tok.kind = c == '='   ? TokenKind::Equals
                       : c == '(' ? TokenKind::LParen
                       : c == ')' ? TokenKind::RParen
                                  : TokenKind::Minus;
            tok.text = std::string(1, c);
            ++i;
        } else if (IsNameStart(c)) {
            std::size_t j = i;
            while (j < text.size() && IsNameChar(text[j])) {
                // Names are stored in lower case, which makes keywords case-insensitive; the words
                // the parser compares with must therefore be written in lower case.
                tok.text += static_cast<char>(std::tolower(static_cast<unsigned char>(text[j])));
                ++j;
            }
            tok.kind = TokenKind::Name;
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t j = i;
            long long v = 0;
            bool overflow = false;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
                // Tested before multiplying, so v * 10 + 9 always fits. The digits are still
                // consumed after an overflow, so j ends up behind the whole number.
                if (v > (std::numeric_limits<long long>::max() - 9) / 10) overflow = true;
                if (!overflow) v = v * 10 + (text[j] - '0');
                ++j;
            }
            tok.text = text.substr(i, j - i);
            // The f is a suffix only when no name character follows. "10f" is the integer 10 with
            // frameSuffix set; in "10fx" the f is left in place and the check below makes the
            // token invalid.
            if (j < text.size() && (text[j] == 'f' || text[j] == 'F') &&
                (j + 1 >= text.size() || !IsNameChar(text[j + 1]))) {
                tok.frameSuffix = true;
                ++j;
            }
            if (overflow || (j < text.size() && IsNameChar(text[j]))) {
                tok.kind = TokenKind::Invalid;  // 12x, or a number too large
                tok.text = text.substr(i, j - i + 1);
                out.push_back(tok);
                break;
            }
            tok.kind = TokenKind::Integer;
            tok.value = v;
            i = j;
        } else {
            tok.kind = TokenKind::Invalid;
            tok.text = std::string(1, c);
            out.push_back(tok);
            break;
        }
        out.push_back(tok);
    }
    // An Invalid token already ends the list and makes the parser fail, so End is added only when
    // the scan reached the end of the text.
    if (out.empty() || out.back().kind != TokenKind::Invalid) {
        Token end;
        end.kind = TokenKind::End;
        end.pos = text.size();
        out.push_back(end);
    }
    return out;
}

// animButtonState is the state before the assignment, so "animButtonState = not animButtonState"
// toggles it. The recursion is bounded for parsed expressions because Parser::Bool limits the
// nesting.
bool Evaluate(const BoolExpr& e, bool animButtonState) {
    switch (e.kind) {
        case BoolExpr::Kind::Const:
            return e.value;
        case BoolExpr::Kind::Var:
            return animButtonState;
        case BoolExpr::Kind::Not:
            return e.arg.empty() ? true : !Evaluate(e.arg[0], animButtonState);
    }
    return false;
}

namespace {

// Thrown by Parser::Fail and caught in Parse.
struct ParseError {
    std::string what;
};

// Recursive descent with one token of lookahead. Each parsing method consumes the tokens of its
// construct and either returns a complete value or throws through Fail.
class Parser {
  public:
    explicit Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

    std::vector<Statement> Script() {
        std::vector<Statement> out;
        // Empty statements are allowed, so ";;" or blank lines are skipped. After a statement a
        // separator or the end must follow: "max time end max time start" fails at the second max.
        while (true) {
            while (Peek().kind == TokenKind::Separator) ++at_;
            if (Peek().kind == TokenKind::End) return out;
            out.push_back(OneStatement());
            const Token& next = Peek();
            if (next.kind != TokenKind::Separator && next.kind != TokenKind::End) {
                Fail("unexpected " + Describe(next) + " after the statement", next);
            }
        }
    }

  private:
    // The index is clamped to the last token, so reading past the end keeps returning End or
    // Invalid. toks_ must not be empty, or size() - 1 would wrap.
    const Token& Peek() const { return toks_[std::min(at_, toks_.size() - 1)]; }
    const Token& Take() {
        // The reference stays valid after at_ moves on, because toks_ is not changed after
        // construction.
        const Token& t = Peek();
        if (at_ < toks_.size()) ++at_;
        return t;
    }
    static std::string Describe(const Token& t) {
        switch (t.kind) {
            case TokenKind::End:
                return "end of script";
            case TokenKind::Separator:
                return "end of statement";
            case TokenKind::Invalid:
                return "invalid text '" + t.text + "'";
            default:
                return "'" + t.text + "'";
        }
    }
    [[noreturn]] static void Fail(const std::string& what, const Token& t) {
        throw ParseError{what + " at " + std::to_string(t.pos)};
    }
    void ExpectName(const char* word) {
        const Token& t = Take();
        if (t.kind != TokenKind::Name || t.text != word) {
            Fail(std::string("expected '") + word + "' but found " + Describe(t), t);
        }
    }
    void Expect(TokenKind k, const char* what) {
        const Token& t = Take();
        if (t.kind != k) Fail(std::string("expected ") + what + " but found " + Describe(t), t);
    }

    // The caller has skipped separators, so the first token must be the name that selects the
    // statement.
    Statement OneStatement() {
        const Token& first = Take();
        if (first.kind != TokenKind::Name) Fail("unknown statement " + Describe(first), first);
        if (first.text == "animbuttonstate") {
            Expect(TokenKind::Equals, "'='");
            return SetAnimButton{Bool(0)};
        }
        if (first.text == "slidertime") {
            Expect(TokenKind::Equals, "'='");
            bool negative = false;
            if (Peek().kind == TokenKind::Minus) {
                Take();
                negative = true;
            }
            const Token& n = Take();
            // The frame suffix is not looked at: "sliderTime = 10" and "sliderTime = 10f" both
            // mean frame 10.
            if (n.kind != TokenKind::Integer)
                Fail("expected a frame number but found " + Describe(n), n);
            // Token values are never negative, since the tokenizer makes the minus a token of its
            // own, so the negation cannot overflow.
            const long long frames = negative ? -n.value : n.value;
            const long long ticks = frames * 160;
            if (ticks < std::numeric_limits<TimeValue>::min() ||
                ticks > std::numeric_limits<TimeValue>::max()) {
                Fail("time out of range", n);
            }
            return SetSliderTime{frames};
        }
        if (first.text == "max") {
            const Token& verb = Take();
            if (verb.kind == TokenKind::Name && verb.text == "set") {
                ExpectName("key");
                ExpectName("on");
                ExpectName("selected");
                return SetKeyOnSelected{};
            }
            if (verb.kind == TokenKind::Name && verb.text == "time") {
                const Token& d = Take();
                if (d.kind == TokenKind::Name) {
                    if (d.text == "forward") return TimeStep{TimeStep::Dir::Forward};
                    if (d.text == "back") return TimeStep{TimeStep::Dir::Back};
                    if (d.text == "start") return TimeStep{TimeStep::Dir::Start};
                    if (d.text == "end") return TimeStep{TimeStep::Dir::End};
                }
                Fail("unknown time command " + Describe(d), d);
            }
            Fail("unknown command " + Describe(verb), verb);
        }
        Fail("unknown statement " + Describe(first), first);
    }

    // Parentheses leave no node behind, but they count towards the depth just as "not" does. The
    // limit keeps long runs of either from exhausting the stack, here and later in Evaluate.
    BoolExpr Bool(int depth) {
        const Token& t = Take();
        if (depth > 200) Fail("expression nested too deeply", t);
        if (t.kind == TokenKind::LParen) {
            BoolExpr inner = Bool(depth + 1);
            Expect(TokenKind::RParen, "')'");
            return inner;
        }
        if (t.kind == TokenKind::Name) {
            if (t.text == "true" || t.text == "false") {
                BoolExpr e;
                e.kind = BoolExpr::Kind::Const;
                e.value = t.text == "true";
                return e;
            }
            if (t.text == "animbuttonstate") {
                BoolExpr e;
                e.kind = BoolExpr::Kind::Var;
                return e;
            }
            if (t.text == "not") {
                BoolExpr e;
                e.kind = BoolExpr::Kind::Not;
                // The operand is the single element of arg, and it extends as far as one Bool call
                // reads, so "not not true" nests twice and gives true.
                e.arg.push_back(Bool(depth + 1));
                return e;
            }
        }
        Fail("expected true, false, not, '(' or animButtonState but found " + Describe(t), t);
    }

    std::vector<Token> toks_;
    std::size_t at_ = 0;
};

}  // namespace

// Syntax errors come back in error with an empty statement list; other exceptions pass through.
ParseResult Parse(const std::string& text) {
    ParseResult r;
    try {
        Parser p(Tokenize(text));
        r.statements = p.Script();
        r.ok = true;
    } catch (const ParseError& e) {
        r.error = e.what;
        r.statements.clear();
    }
    return r;
}

}  // namespace sim::script

namespace sim {

namespace {

// The visitor for the statement variant: std::visit picks the overload, so a new statement type
// needs one here to compile.
struct Runner {
    Host& host;
    void operator()(const script::SetAnimButton& s) const {
        host.SetAnimate(script::Evaluate(s.value, host.Animate()));
    }
    void operator()(const script::SetSliderTime& s) const {
        host.SetTime(static_cast<TimeValue>(s.frames * GetTicksPerFrame()), TRUE);
    }
    void operator()(const script::SetKeyOnSelected&) const {
        const TimeValue t = host.GetTime();
        for (Node* n : host.Selection()) {
            // Selected nodes that are not in the scene or have no controller are passed over. The
            // key takes the node's local transform at the current time, so the present pose is
            // what gets keyed.
            if (n->InScene() && n->Controller()) n->Controller()->SetKey(t, n->LocalTM(t));
        }
    }
    void operator()(const script::TimeStep& s) const {
        const TimeValue now = host.GetTime();
        const Interval r = host.AnimRange();
        const TimeValue tpf = GetTicksPerFrame();
        TimeValue next = now;
        switch (s.dir) {
            case script::TimeStep::Dir::Forward:
                // Steps one frame but stops at the range end. With 160 ticks per frame and an end
                // of 16000, 15900 goes to 16000 and not to 16060. At or beyond the end the time
                // stays. Comparing with End() - tpf avoids adding to a time near the type's
                // maximum.
                if (now < r.End()) next = now > r.End() - tpf ? r.End() : now + tpf;
                break;
            case script::TimeStep::Dir::Back:
                // The mirror case: with a start of 0, time 100 goes to 0 instead of -60, and a
                // time at or before the start is kept.
                if (now > r.Start()) next = now < r.Start() + tpf ? r.Start() : now - tpf;
                break;
            case script::TimeStep::Dir::Start:
                next = r.Start();
                break;
            case script::TimeStep::Dir::End:
                next = r.End();
                break;
        }
        host.SetTime(next, TRUE);
    }
};

}  // namespace

// TRUE means the text parsed and its statements were run; the statements themselves report no
// failure. A null text is counted and recorded as a failed run with empty text.
BOOL Host::RunScript(const MCHAR* text, BOOL quietErrors) {
    ++scriptRunCount_;
    const std::string utf8 = text != nullptr ? Utf8(std::u16string(text)) : std::string();
    script::ParseResult parsed;
    if (text == nullptr) {
        parsed.error = "no script text";
    } else {
        parsed = script::Parse(utf8);
    }
    {
        // The lock covers just the two record lists and is released before the message box and the
        // statements, so neither runs with the mutex held. The run is recorded before its
        // statements take effect.
        std::lock_guard<std::mutex> lock(recordsMutex_);
        scriptRuns_.push_back(ScriptRun{utf8, quietErrors != FALSE, parsed.ok});
        if (!parsed.ok) scriptErrors_.push_back(ScriptError{utf8, parsed.error});
    }
    if (!parsed.ok) {
        // quietErrors suppresses the message box only; the error has been recorded either way.
        if (quietErrors == FALSE) {
            const std::u16string msg = Utf16("Script error: " + parsed.error);
            MessageBoxW(GetMAXHWnd(), msg.c_str(), u"Script Error", MB_OK | MB_ICONEXCLAMATION);
        }
        return FALSE;
    }
    Runner run{*this};
    for (const script::Statement& s : parsed.statements) std::visit(run, s);
    return TRUE;
}

}  // namespace sim
