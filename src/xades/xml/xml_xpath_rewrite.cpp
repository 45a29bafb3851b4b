/*
 * Writes an XPath 1.0 expression out again with its unions, its comparisons and some steps of its
 * location paths turned into calls of the functions XPathOperatorFunction gives. Tokenize cuts the
 * text into tokens that end with kEnd, and Rewriter walks them by recursive descent, one method
 * for each level of precedence, copying them into one output string. A method that may need a call
 * remembers where its text began and wraps or replaces it from there, so output before that place
 * stays as written. Two further functions read the same tokens without Rewriter, to recognise one
 * fixed shape of expression and to flag kinds of node.
 */
#include "xades/xml/xml_xpath_rewrite.h"

#include <libxml/xpathInternals.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "xades/xml/xml_xpath_filter.h"

namespace {

// XPathOperatorFunction compares against the same three constants, and answers only when the call
// has no namespace URI, so the names must stay unprefixed.
const char* const kUnion = kXPathUnionFunction;
const char* const kCompare = kXPathCompareFunction;
const char* const kStep = kXPathStepFunction;

// What a step's axis means for the merge of its results from several context nodes.
enum class Axis { kSelf, kMerged, kOther };

// ---- the tokens of XPath 1.0 ------------------------------------------------------------------

enum class Tok {
    // Tokenize also holds this value as "not decided yet", but a kEnd token is pushed only at the
    // end of the text.
    kEnd,
    kLParen,
    kRParen,
    kLBracket,
    kRBracket,
    kDot,
    kDotDot,
    kAt,
    kComma,
    kAxisSeparator,  // ::
    kSlash,
    kDoubleSlash,
    kPipe,
    kPlus,
    kMinus,
    kEq,
    kNeq,
    kLt,
    kLe,
    kGt,
    kGe,
    kMultiply,
    kAnd,
    kOr,
    kMod,
    kDiv,
    kNameTest,  // *, prefix:*, a name
    kNodeType,  // comment, text, processing-instruction or node, before (
    kFunction,  // any other name before (
    kAxis,      // a name before ::
    kLiteral,
    kNumber,
    kVariable,
};

// Offsets into the source rather than copies of the text. Since lead is where the token before it
// ended, copying from lead to end for one token after another gives the source back with its
// spacing.
struct Token {
    Tok kind;
    size_t lead;  // where the space before the token starts
    size_t begin;
    size_t end;
};

bool IsOperator(Tok t) {
    switch (t) {
        case Tok::kAnd:
        case Tok::kOr:
        case Tok::kMod:
        case Tok::kDiv:
        case Tok::kMultiply:
        case Tok::kSlash:
        case Tok::kDoubleSlash:
        case Tok::kPipe:
        case Tok::kPlus:
        case Tok::kMinus:
        case Tok::kEq:
        case Tok::kNeq:
        case Tok::kLt:
        case Tok::kLe:
        case Tok::kGt:
        case Tok::kGe:
            return true;
        default:
            return false;
    }
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Names: ASCII by XML's rules, any other character of UTF-8 taken as a name character (libxml2
// refuses those that are not when it compiles the expression).
bool IsNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The minus is a name character, so a-b is one name, while a - b is a subtraction.
bool IsNameChar(char c) {
    return IsNameStart(c) || IsDigit(c) || c == '-' || c == '.';
}

// The end of the name that runs from i; gives i itself if no name character stands there. Callers
// check the first character with IsNameStart before they rely on it.
size_t NameEnd(const std::string& s, size_t i) {
    while (i < s.size() && IsNameChar(s[i])) {
        ++i;
    }
    return i;
}

// The tokens, with XPath 1.0's disambiguation: after a token that ends an operand, * multiplies
// and a name is an operator; a name before ( is a node type or a function, before :: an axis.
bool Tokenize(const std::string& s, std::vector<Token>& tokens) {
    const size_t n = s.size();
    size_t i = 0;
    while (true) {
        const size_t lead = i;
        while (i < n && IsSpace(s[i])) {
            ++i;
        }
        if (i == n) {
            // Space after the last token is kept in this token's lead. A true result means the
            // list ends with kEnd, which is what lets the parser look at the next token without a
            // bounds check.
            tokens.push_back({Tok::kEnd, lead, n, n});
            return true;
        }
        const size_t begin = i;
        const char c = s[i];
        const char next = i + 1 < n ? s[i + 1] : '\0';
        // Whether the last token ended an operand. The five kinds named here are no operators but
        // still wait for an operand, as the start of the text does. In "a * *" the first star
        // multiplies and the second is a name test.
        const bool afterOperand =
            !tokens.empty() && !IsOperator(tokens.back().kind) && tokens.back().kind != Tok::kAt &&
            tokens.back().kind != Tok::kAxisSeparator && tokens.back().kind != Tok::kLParen &&
            tokens.back().kind != Tok::kLBracket && tokens.back().kind != Tok::kComma;
        Tok kind = Tok::kEnd;
        ++i;
        switch (c) {
            case '(':
                kind = Tok::kLParen;
                break;
            case ')':
                kind = Tok::kRParen;
                break;
            case '[':
                kind = Tok::kLBracket;
                break;
            case ']':
                kind = Tok::kRBracket;
                break;
            case '@':
                kind = Tok::kAt;
                break;
            case ',':
                kind = Tok::kComma;
                break;
            case '|':
                kind = Tok::kPipe;
                break;
            case '+':
                kind = Tok::kPlus;
                break;
            case '-':
                kind = Tok::kMinus;
                break;
            case '=':
                kind = Tok::kEq;
                break;
            case '!':
                if (next != '=') {
                    return false;
                }
                kind = Tok::kNeq;
                ++i;
                break;
            case '<':
            case '>':
                // The two-character forms are looked for first, since "<=" read as "<" would leave
                // a stray "=" behind.
                kind = next == '=' ? (c == '<' ? Tok::kLe : Tok::kGe)
                                   : (c == '<' ? Tok::kLt : Tok::kGt);
                i += next == '=' ? 1 : 0;
                break;
            case '/':
                kind = next == '/' ? Tok::kDoubleSlash : Tok::kSlash;
                i += next == '/' ? 1 : 0;
                break;
            case ':':
                // The colon of a prefixed name is consumed with the name further down, so one met
                // here either begins "::" or belongs to nothing.
                if (next != ':') {
                    return false;
                }
                kind = Tok::kAxisSeparator;
                ++i;
                break;
            case '*':
                kind = afterOperand ? Tok::kMultiply : Tok::kNameTest;
                break;
            case '"':
            case '\'': {
                // XPath 1.0 has no escapes in a literal: it runs to the next quote of the same
                // kind, and both quotes belong to the token.
                const size_t close = s.find(c, i);
                if (close == std::string::npos) {
                    return false;
                }
                kind = Tok::kLiteral;
                i = close + 1;
                break;
            }
            case '$':
                if (i >= n || !IsNameStart(s[i])) {
                    return false;
                }
                i = NameEnd(s, i);
                // A prefix is joined to its name only when no space surrounds the colon, here as
                // for names below.
                if (i + 1 < n && s[i] == ':' && IsNameStart(s[i + 1])) {
                    i = NameEnd(s, i + 1);
                }
                kind = Tok::kVariable;
                break;
            default:
                // Two dots are tested before a number and before a single dot, as either would
                // otherwise take the first of them.
                if (c == '.' && next == '.') {
                    kind = Tok::kDotDot;
                    ++i;
                } else if (IsDigit(c) || (c == '.' && IsDigit(next))) {
                    while (i < n && IsDigit(s[i])) {
                        ++i;
                    }
                    // A fraction is read only after leading digits: "1.5" and "1." are one number,
                    // while ".5.2" ends after ".5" and the grammar refuses what is left.
                    if (c != '.' && i < n && s[i] == '.') {
                        ++i;
                        while (i < n && IsDigit(s[i])) {
                            ++i;
                        }
                    }
                    kind = Tok::kNumber;
                } else if (c == '.') {
                    kind = Tok::kDot;
                } else if (IsNameStart(c)) {
                    i = NameEnd(s, i);
                    const std::string name = s.substr(begin, i - begin);
                    // After an operand a name can only be one of the four operator names, so "and
                    // and and" becomes a name test, an operator and a name test. Any other name
                    // here, as in "a b", fails the expression.
                    if (afterOperand) {
                        kind = name == "and"   ? Tok::kAnd
                               : name == "or"  ? Tok::kOr
                               : name == "mod" ? Tok::kMod
                               : name == "div" ? Tok::kDiv
                                               : Tok::kEnd;
                        if (kind == Tok::kEnd) {
                            return false;
                        }
                        break;
                    }
                    bool prefixed = false;
                    // Pushed at once, without the look ahead that follows, because a wildcard can
                    // be neither a function nor an axis.
                    if (i + 1 < n && s[i] == ':' && s[i + 1] == '*') {
                        tokens.push_back({Tok::kNameTest, lead, begin, i + 2});
                        i += 2;
                        continue;
                    }
                    // In "self::a" the character after the first colon is another colon, not the
                    // start of a name, so the name stays unprefixed and can still be read as an
                    // axis.
                    if (i + 1 < n && s[i] == ':' && IsNameStart(s[i + 1])) {
                        i = NameEnd(s, i + 1);
                        prefixed = true;
                    }
                    // XPath allows space between a name and its "(" or "::". The look ahead skips
                    // it without moving i, so it becomes the lead of the next token.
                    size_t after = i;
                    while (after < n && IsSpace(s[after])) {
                        ++after;
                    }
                    if (after < n && s[after] == '(') {
                        kind = !prefixed && (name == "comment" || name == "text" ||
                                             name == "processing-instruction" || name == "node")
                                   ? Tok::kNodeType
                                   : Tok::kFunction;
                    } else if (!prefixed && after + 1 < n && s[after] == ':' &&
                               s[after + 1] == ':') {
                        kind = Tok::kAxis;
                    } else {
                        kind = Tok::kNameTest;
                    }
                } else {
                    return false;
                }
                break;
        }
        tokens.push_back({kind, lead, begin, i});
    }
}

// ---- the grammar of XPath 1.0, written out again ------------------------------------------------

class Rewriter {
public:
    // Keeps references to both arguments, which must outlive the object; the tokens must come from
    // a Tokenize that returned true.
    Rewriter(const std::string& source, const std::vector<Token>& tokens)
        : m_source(source), m_tokens(tokens) {}

    // Succeeds only if the grammar takes the tokens up to kEnd. The caller's string is touched by
    // the last swap alone, so a failure leaves it as it was.
    bool Run(std::string& out) {
        if (!Expr() || Peek() != Tok::kEnd) {
            return false;
        }
        // The end token has no text of its own, but its lead holds the space that closes the
        // source.
        Emit();
        out.swap(m_out);
        return true;
    }

private:
    Tok Peek() const { return m_tokens[m_at].kind; }

    // Copies the next token and the space before it.
    void Emit() {
        const Token& t = m_tokens[m_at];
        m_out.append(m_source, t.lead, t.end - t.lead);
        // The position stays on kEnd, so looking at the next token remains within the list however
        // often this is called.
        if (t.kind != Tok::kEnd) {
            ++m_at;
        }
    }

    // On a mismatch nothing is copied or consumed.
    bool Expect(Tok kind) {
        if (Peek() != kind) {
            return false;
        }
        Emit();
        return true;
    }

    bool Expr() { return Or(); }

    bool Or() {
        if (!And()) {
            return false;
        }
        while (Peek() == Tok::kOr) {
            Emit();
            if (!And()) {
                return false;
            }
        }
        return true;
    }

    bool And() {
        if (!Equality()) {
            return false;
        }
        while (Peek() == Tok::kAnd) {
            Emit();
            if (!Equality()) {
                return false;
            }
        }
        return true;
    }

    // The strings must be those CompareOf knows: any other makes CompareFunction fail with an
    // invalid operand. Null means the token is no comparison.
    static const char* Comparison(Tok t) {
        switch (t) {
            case Tok::kEq:
                return "=";
            case Tok::kNeq:
                return "!=";
            case Tok::kLt:
                return "<";
            case Tok::kLe:
                return "<=";
            case Tok::kGt:
                return ">";
            case Tok::kGe:
                return ">=";
            default:
                return nullptr;
        }
    }

    // A chain a op b op c ... (left to right) as one call: f(a, 'op', b, 'op', c).
    template <class Operand>
    bool Chain(bool equality, Operand operand) {
        // Taken before the first operand is written, because whether a call is needed shows only
        // after it. Insertions made by nested methods fall at or after this place, so it stays
        // valid.
        const size_t start = m_out.size();
        if (!(this->*operand)()) {
            return false;
        }
        bool chained = false;
        while (true) {
            const Tok t = Peek();
            const bool isEquality = t == Tok::kEq || t == Tok::kNeq;
            const char* op = Comparison(t);
            // An operator of the other level ends the chain and is left for the caller: in "a < b
            // = c" the relational chain stops at "=" and the equality chain takes it.
            if (op == nullptr || isEquality != equality) {
                break;
            }
            // Skipped rather than copied: the operator goes into the call as a quoted argument.
            ++m_at;
            if (!chained) {
                // Done once for a chain, so "a = b != c" becomes (f(a,'=',b,'!=',c)), where f
                // stands for the function's name. That gives the odd number of arguments, three or
                // more, that CompareFunction asks for.
                m_out.insert(start, std::string("(") + kCompare + "(");
                chained = true;
            }
            m_out += std::string(",'") + op + "',";
            if (!(this->*operand)()) {
                return false;
            }
        }
        if (chained) {
            m_out += "))";
        }
        return true;
    }

    // Equality binds looser than the relational operators, so its operands are whole relational
    // chains: "a < b = c" becomes (f((f(a,'<',b)),'=',c)).
    bool Equality() { return Chain(true, &Rewriter::Relational); }
    bool Relational() { return Chain(false, &Rewriter::Additive); }

    bool Additive() {
        if (!Multiplicative()) {
            return false;
        }
        while (Peek() == Tok::kPlus || Peek() == Tok::kMinus) {
            Emit();
            if (!Multiplicative()) {
                return false;
            }
        }
        return true;
    }

    bool Multiplicative() {
        if (!Unary()) {
            return false;
        }
        while (Peek() == Tok::kMultiply || Peek() == Tok::kDiv || Peek() == Tok::kMod) {
            Emit();
            if (!Unary()) {
                return false;
            }
        }
        return true;
    }

    bool Unary() {
        // A union binds tighter than the minus, so the signs are copied before Union notes its
        // start, and the call of "-a|b" opens after them.
        while (Peek() == Tok::kMinus) {
            Emit();
        }
        return Union();
    }

    // A | B | C as one call, in parentheses so that libxml2 puts its result in document order
    // wherever it did the union's.
    bool Union() {
        // As in Chain, the place where the call is opened if a pipe turns up after the first path.
        const size_t start = m_out.size();
        if (!Path()) {
            return false;
        }
        bool joined = false;
        while (Peek() == Tok::kPipe) {
            ++m_at;
            if (!joined) {
                m_out.insert(start, std::string("(") + kUnion + "(");
                joined = true;
            }
            m_out += ",";
            if (!Path()) {
                return false;
            }
        }
        if (joined) {
            m_out += "))";
        }
        return true;
    }

    bool Path() {
        const size_t start = m_out.size();
        switch (Peek()) {
            case Tok::kVariable:
            case Tok::kLParen:
            case Tok::kLiteral:
            case Tok::kNumber:
            case Tok::kFunction:
                // Predicates directly after a primary filter its whole result, so they belong to
                // the text before the first slash, not to a step.
                if (!Primary() || !Predicates()) {
                    return false;
                }
                if (Peek() == Tok::kSlash || Peek() == Tok::kDoubleSlash) {
                    const Tok separator = Peek();
                    const size_t separatorAt = m_out.size();
                    Emit();
                    // A variable, a call or a parenthesised expression may give several nodes,
                    // hence many is true from the start.
                    return Steps(start, true, separator, separatorAt);
                }
                return true;
            case Tok::kSlash:
                Emit();
                // A lone "/" is a complete path, the root. In "/ | a" the pipe starts no step, so
                // the path ends here; otherwise the steps begin from that one node.
                return StartsStep(Peek()) ? Steps(start, false, Tok::kSlash, start) : true;
            case Tok::kDoubleSlash:
                Emit();
                // The text before the separator is empty here, which TakeStep notices: it treats
                // the path as starting from the root although many is true.
                return Steps(start, true, Tok::kDoubleSlash, start);
            default:
                return Steps(start, false, Tok::kEnd, start);
        }
    }

    static bool StartsStep(Tok t) {
        return t == Tok::kAxis || t == Tok::kAt || t == Tok::kNameTest || t == Tok::kNodeType ||
               t == Tok::kDot || t == Tok::kDotDot;
    }

    // The steps of a location path whose text began at start in the output. many: whether what
    // comes before the first step may be several nodes; separator: the '/' or '//' written at
    // separatorAt just before it (kEnd: none).
    bool Steps(size_t start, bool many, Tok separator, size_t separatorAt) {
        while (true) {
            const size_t stepAt = m_out.size();
            Axis axis = Axis::kOther;
            if (!Step(axis)) {
                return false;
            }
            if (!TakeStep(start, many, separator, separatorAt, stepAt, axis)) {
                return false;
            }
            // Once several nodes are possible that holds for the rest of the path. Only self steps
            // joined by "/" keep a single node single: "./.." stays a plain path, while in "../.."
            // the second step becomes a call, as a parent step is not told apart from the other
            // axes.
            many = many || axis != Axis::kSelf || separator == Tok::kDoubleSlash;
            if (Peek() != Tok::kSlash && Peek() != Tok::kDoubleSlash) {
                return true;
            }
            separator = Peek();
            // Measured after TakeStep, which may have replaced the path so far with a call of
            // another length.
            separatorAt = m_out.size();
            Emit();
        }
    }

    // libxml2 merges what a step along an axis that may reach one node from two context nodes
    // gives for each context node with a search of everything merged before: the square of the
    // nodes, uncounted. Such a step from several nodes becomes a call that takes it from each node
    // alone and merges by hashing, its text passed as a string.
    bool TakeStep(size_t start, bool many, Tok separator, size_t separatorAt, size_t stepAt,
                  Axis axis) {
        const bool merged = axis == Axis::kMerged;
        // The path so far, which may itself be a call already. Calls therefore nest from the left:
        // with f for the step function, "a/../.." becomes f(f(a,'..'),'..').
        const std::string before = m_out.substr(start, separatorAt - start);
        const std::string step = m_out.substr(stepAt);
        // Empty when the path opens with "//", so that the step starts at the root.
        const bool blank = before.find_first_not_of(" \t\r\n") == std::string::npos;
        std::string call;
        if (separator == Tok::kSlash) {
            // From one node, or along an axis that cannot reach a node twice, the plain path costs
            // no search for duplicates and is left alone.
            if (!merged || !many) {
                return true;
            }
            call = StepCall(before, step);
        } else if (separator == Tok::kDoubleSlash) {
            // '//' is /descendant-or-self::node()/: from the root or one node it merges nothing.
            if (blank || !many) {
                if (!merged) {
                    return true;
                }
                // The "//" is written out, since the nodes it reaches are what the step must be
                // taken from: "//.." becomes f(/descendant-or-self::node(),'..').
                call = StepCall(before + "/descendant-or-self::node()", step);
            } else {
                // From several nodes the descent itself may meet a node twice, so it goes into a
                // call as well. "a//.." needs two calls,
                // f(f(a,'descendant-or-self::node()'),'..'). "a//b" needs one, f(a,'.//b'), whose
                // leading dot makes the descent begin at the node given and not at the root.
                call = merged ? StepCall(StepCall(before, "descendant-or-self::node()"), step)
                              : StepCall(before, ".//" + step);
            }
        } else {
            return true;
        }
        // Both pieces were copied out above, so the text from start on can be cut and replaced by
        // the call.
        m_out.resize(start);
        m_out += call;
        return true;
    }

    static std::string StepCall(const std::string& nodes, const std::string& step) {
        return std::string(kStep) + "(" + nodes + "," + Literal(step) + ")";
    }

    // The text as an XPath string: a literal, or where it holds both quotes a concat() of parts.
    static std::string Literal(const std::string& text) {
        // Step text often holds quotes, as its predicates were rewritten before it is quoted here:
        // parent::p[b='c'] carries the operator as '=' and is passed in double quotes.
        if (text.find('\'') == std::string::npos) {
            return "'" + text + "'";
        }
        if (text.find('"') == std::string::npos) {
            return "\"" + text + "\"";
        }
        std::string out = "concat(";
        size_t from = 0;
        while (true) {
            const size_t quote = text.find('\'', from);
            // Cuts at the single quotes and puts each back as a part in double quotes: a'b"c
            // becomes concat('a',"'",'b"c'). A quote at either end leaves an empty part there,
            // which adds nothing.
            out += "'" + text.substr(from, quote == std::string::npos ? quote : quote - from) + "'";
            if (quote == std::string::npos) {
                return out + ")";
            }
            out += ",\"'\",";
            from = quote + 1;
        }
    }

    bool Step(Axis& axis) {
        if (Peek() == Tok::kDot || Peek() == Tok::kDotDot) {
            // The abbreviated steps take no predicates in XPath 1.0. For ".[1]" the bracket stays
            // unread and Run refuses the expression.
            axis = Peek() == Tok::kDot ? Axis::kSelf : Axis::kMerged;
            Emit();
            return true;
        }
        if (Peek() == Tok::kAxis) {
            const Token& t = m_tokens[m_at];
            axis = AxisOf(m_source.substr(t.begin, t.end - t.begin));
            Emit();
            if (!Expect(Tok::kAxisSeparator)) {
                return false;
            }
        } else if (Peek() == Tok::kAt) {
            // The axis stays kOther, as it does for a bare name on the child axis: an attribute or
            // a child has one parent, so two context nodes cannot both give it.
            Emit();
        }
        if (Peek() == Tok::kNameTest) {
            Emit();
        } else if (Peek() == Tok::kNodeType) {
            const Token& t = m_tokens[m_at];
            const bool instruction =
                m_source.compare(t.begin, t.end - t.begin, "processing-instruction") == 0;
            Emit();
            if (!Expect(Tok::kLParen)) {
                return false;
            }
            // Of the node types only processing-instruction may name a target.
            if (instruction && Peek() == Tok::kLiteral) {
                Emit();
            }
            if (!Expect(Tok::kRParen)) {
                return false;
            }
        } else {
            return false;
        }
        return Predicates();
    }

    // The axes libxml2 merges with a search for duplicates (child, attribute, namespace and self
    // it merges by appending).
    static Axis AxisOf(const std::string& name) {
        static const char* const kMergedAxes[] = {
            "ancestor",         "ancestor-or-self",  "descendant", "descendant-or-self",
            "following",        "following-sibling", "parent",     "preceding",
            "preceding-sibling"};
        if (name == "self") {
            return Axis::kSelf;
        }
        for (const char* merged : kMergedAxes) {
            if (name == merged) {
                return Axis::kMerged;
            }
        }
        // A name that is no axis also ends here and is copied as it stands.
        return Axis::kOther;
    }

    bool Predicates() {
        while (Peek() == Tok::kLBracket) {
            Emit();
            // Back to the top of the grammar, so operators and paths inside a predicate are
            // rewritten like those outside.
            if (!Expr() || !Expect(Tok::kRBracket)) {
                return false;
            }
        }
        return true;
    }

    bool Primary() {
        switch (Peek()) {
            case Tok::kVariable:
            case Tok::kLiteral:
            case Tok::kNumber:
                Emit();
                return true;
            case Tok::kLParen:
                Emit();
                return Expr() && Expect(Tok::kRParen);
            case Tok::kFunction: {
                const Token& t = m_tokens[m_at];
                const std::string name = m_source.substr(t.begin, t.end - t.begin);
                // Refusing a source that calls these functions itself means that they stand in the
                // output only where the rewriter put them, with arguments of the shape it writes.
                if (name == kUnion || name == kCompare || name == kStep) {
                    return false;
                }
                Emit();
                if (!Expect(Tok::kLParen)) {
                    return false;
                }
                // An empty argument list is allowed, as in position().
                if (Peek() != Tok::kRParen) {
                    if (!Expr()) {
                        return false;
                    }
                    while (Peek() == Tok::kComma) {
                        Emit();
                        if (!Expr()) {
                            return false;
                        }
                    }
                }
                return Expect(Tok::kRParen);
            }
            default:
                return false;
        }
    }

    const std::string& m_source;
    const std::vector<Token>& m_tokens;
    size_t m_at = 0;
    // Grows at its end, except where a call is opened by insertion or a path is cut back and
    // replaced; positions beyond such a change are no longer valid.
    std::string m_out;
};

}  // namespace

// Gives false, with rewritten unchanged, when the text does not split into tokens, does not fit
// the grammar, calls one of the rewriter's own functions, or memory runs out. With nothing to turn
// into a call, the result is the expression itself.
bool RewriteXPathOperators(const std::string& expression, std::string& rewritten) {
    try {
        std::vector<Token> tokens;
        if (!Tokenize(expression, tokens)) {
            return false;
        }
        return Rewriter(expression, tokens).Run(rewritten);
    } catch (...) {
        return false;
    }
}

// Compares the token list with two fixed shapes, so spacing does not matter but extra parentheses
// or a predicate do. Both outputs may be written even when the answer is false, so use them only
// after true.
bool XPathAncestorOrSelfTest(const std::string& expression, bool& negated, std::string& name) {
    std::vector<Token> tokens;
    try {
        if (!Tokenize(expression, tokens)) {
            return false;
        }
    } catch (...) {
        return false;
    }
    const auto text = [&](size_t i) {
        return expression.substr(tokens[i].begin, tokens[i].end - tokens[i].begin);
    };
    // not ( ancestor-or-self :: N ) end, or ancestor-or-self :: N end.
    negated = tokens.size() == 7 && tokens[0].kind == Tok::kFunction && text(0) == "not" &&
              tokens[1].kind == Tok::kLParen && tokens[5].kind == Tok::kRParen;
    // Where the axis token stands. The size test comes first in the condition below: it keeps the
    // indexes after it within a short list.
    const size_t axis = negated ? 2 : 0;
    if ((!negated && tokens.size() != 4) || tokens[axis].kind != Tok::kAxis ||
        text(axis) != "ancestor-or-self" || tokens[axis + 1].kind != Tok::kAxisSeparator ||
        tokens[axis + 2].kind != Tok::kNameTest || tokens.back().kind != Tok::kEnd) {
        return false;
    }
    name = text(axis + 2);
    // Refuses "*" and "prefix:*", leaving tests of a single name.
    return name.back() != '*';
}

// Looks at the tokens one by one without the grammar, so what stands in predicates and arguments
// counts like the rest. The scan raises flags and does not lower them.
XPathSortedNodes XPathNodesSorted(const std::string& expression) {
    XPathSortedNodes sorted;
    std::vector<Token> tokens;
    try {
        if (!Tokenize(expression, tokens)) {
            // Text that cannot be read gets both flags, the answer that rules nothing out.
            sorted.others = sorted.attributes = true;
            return sorted;
        }
    } catch (...) {
        sorted.others = sorted.attributes = true;
        return sorted;
    }
    bool dot = false;
    bool attribute = false;
    bool pipe = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        const std::string text = expression.substr(t.begin, t.end - t.begin);
        switch (t.kind) {
            case Tok::kNodeType: {
                // A first step on the self or parent axis gives one node at most, as '.' does.
                const bool named = i >= 2 && tokens[i - 1].kind == Tok::kAxisSeparator;
                // Where the step begins: at the axis name two tokens back if there is one,
                // otherwise at the node type itself.
                const size_t step = named ? i - 2 : i;
                const std::string axis =
                    named ? expression.substr(tokens[step].begin,
                                              tokens[step].end - tokens[step].begin)
                          : std::string();
                // A step not preceded by a slash opens its path. "self::node()" counts as the
                // context node, while the same step in "a/self::node()" is taken from many nodes
                // and sets others.
                const bool first = step == 0 || (tokens[step - 1].kind != Tok::kSlash &&
                                                 tokens[step - 1].kind != Tok::kDoubleSlash);
                if (first && (axis == "self" || axis == "parent")) {
                    dot = true;
                } else {
                    sorted.others = true;
                }
                break;
            }
            case Tok::kDot:
                // The context node alone is one node; after '//' it is every node.
                dot = true;
                sorted.others = sorted.others || (i > 0 && tokens[i - 1].kind == Tok::kDoubleSlash);
                break;
            case Tok::kPipe:
                pipe = true;
                break;
            case Tok::kAt:
            case Tok::kAxis:
                // An attribute by name is one of its element's, unless a union joins others.
                if (t.kind == Tok::kAt || text == "attribute") {
                    attribute = true;
                    // The node test is the next token after "@", but "attribute" has its "::" in
                    // between.
                    const size_t test = t.kind == Tok::kAt ? i + 1 : i + 2;
                    // A test of the last character catches both "*" and "prefix:*", either of
                    // which can match several attributes of one element.
                    sorted.attributes =
                        sorted.attributes ||
                        (test < tokens.size() && (tokens[test].kind == Tok::kNodeType ||
                                                  (tokens[test].kind == Tok::kNameTest &&
                                                   expression[tokens[test].end - 1] == '*')));
                }
                break;
            default:
                break;
        }
    }
    // Decided after the loop because the pipe may come before or after what it joins: ". | a" and
    // "a | ." both set others.
    sorted.others = sorted.others || (dot && pipe);
    sorted.attributes = sorted.attributes || (attribute && pipe);
    return sorted;
}
