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

// The names the rewritten expressions call; an expression of the document may not name them.
const char kUnion[] = "trv-union";
const char kCompare[] = "trv-compare";

// ---- the tokens of XPath 1.0 ------------------------------------------------------------------

enum class Tok {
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

bool IsNameChar(char c) {
    return IsNameStart(c) || IsDigit(c) || c == '-' || c == '.';
}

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
            tokens.push_back({Tok::kEnd, lead, n, n});
            return true;
        }
        const size_t begin = i;
        const char c = s[i];
        const char next = i + 1 < n ? s[i + 1] : '\0';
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
                kind = next == '=' ? (c == '<' ? Tok::kLe : Tok::kGe)
                                   : (c == '<' ? Tok::kLt : Tok::kGt);
                i += next == '=' ? 1 : 0;
                break;
            case '/':
                kind = next == '/' ? Tok::kDoubleSlash : Tok::kSlash;
                i += next == '/' ? 1 : 0;
                break;
            case ':':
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
                if (i + 1 < n && s[i] == ':' && IsNameStart(s[i + 1])) {
                    i = NameEnd(s, i + 1);
                }
                kind = Tok::kVariable;
                break;
            default:
                if (c == '.' && next == '.') {
                    kind = Tok::kDotDot;
                    ++i;
                } else if (IsDigit(c) || (c == '.' && IsDigit(next))) {
                    while (i < n && IsDigit(s[i])) {
                        ++i;
                    }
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
                    if (i + 1 < n && s[i] == ':' && s[i + 1] == '*') {
                        tokens.push_back({Tok::kNameTest, lead, begin, i + 2});
                        i += 2;
                        continue;
                    }
                    if (i + 1 < n && s[i] == ':' && IsNameStart(s[i + 1])) {
                        i = NameEnd(s, i + 1);
                        prefixed = true;
                    }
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
    Rewriter(const std::string& source, const std::vector<Token>& tokens)
        : m_source(source), m_tokens(tokens) {}

    bool Run(std::string& out) {
        if (!Expr() || Peek() != Tok::kEnd) {
            return false;
        }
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
        if (t.kind != Tok::kEnd) {
            ++m_at;
        }
    }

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
        const size_t start = m_out.size();
        if (!(this->*operand)()) {
            return false;
        }
        bool chained = false;
        while (true) {
            const Tok t = Peek();
            const bool isEquality = t == Tok::kEq || t == Tok::kNeq;
            const char* op = Comparison(t);
            if (op == nullptr || isEquality != equality) {
                break;
            }
            ++m_at;
            if (!chained) {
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
        while (Peek() == Tok::kMinus) {
            Emit();
        }
        return Union();
    }

    // A | B | C as one call, in parentheses so that libxml2 puts its result in document order
    // wherever it did the union's.
    bool Union() {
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
        switch (Peek()) {
            case Tok::kVariable:
            case Tok::kLParen:
            case Tok::kLiteral:
            case Tok::kNumber:
            case Tok::kFunction:
                if (!Primary() || !Predicates()) {
                    return false;
                }
                if (Peek() == Tok::kSlash || Peek() == Tok::kDoubleSlash) {
                    Emit();
                    return RelativePath();
                }
                return true;
            case Tok::kSlash:
                Emit();
                return StartsStep(Peek()) ? RelativePath() : true;
            case Tok::kDoubleSlash:
                Emit();
                return RelativePath();
            default:
                return RelativePath();
        }
    }

    static bool StartsStep(Tok t) {
        return t == Tok::kAxis || t == Tok::kAt || t == Tok::kNameTest || t == Tok::kNodeType ||
               t == Tok::kDot || t == Tok::kDotDot;
    }

    bool RelativePath() {
        if (!Step()) {
            return false;
        }
        while (Peek() == Tok::kSlash || Peek() == Tok::kDoubleSlash) {
            Emit();
            if (!Step()) {
                return false;
            }
        }
        return true;
    }

    bool Step() {
        if (Peek() == Tok::kDot || Peek() == Tok::kDotDot) {
            Emit();
            return true;
        }
        if (Peek() == Tok::kAxis) {
            Emit();
            if (!Expect(Tok::kAxisSeparator)) {
                return false;
            }
        } else if (Peek() == Tok::kAt) {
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

    bool Predicates() {
        while (Peek() == Tok::kLBracket) {
            Emit();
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
                if (name == kUnion || name == kCompare) {
                    return false;
                }
                Emit();
                if (!Expect(Tok::kLParen)) {
                    return false;
                }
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
    std::string m_out;
};

// ---- the functions the rewritten expressions call ----------------------------------------------

bool IsNodeSet(xmlXPathObjectPtr obj) {
    return obj != nullptr && obj->type == XPATH_NODESET;
}

int SizeOf(xmlXPathObjectPtr obj) {
    return IsNodeSet(obj) && obj->nodesetval != nullptr ? obj->nodesetval->nodeNr : 0;
}

// Takes the top count values off the stack, in the order they were pushed; false (values freed,
// the error set) when the stack does not hold them.
bool PopArguments(xmlXPathParserContextPtr ctxt, int count, std::vector<xmlXPathObjectPtr>& args) {
    if (ctxt->valueNr < ctxt->valueFrame + count) {
        xmlXPathErr(ctxt, XPATH_STACK_ERROR);
        return false;
    }
    args.assign(static_cast<size_t>(count), nullptr);
    for (int i = count - 1; i >= 0; --i) {
        args[static_cast<size_t>(i)] = valuePop(ctxt);
    }
    return true;
}

void FreeAll(std::vector<xmlXPathObjectPtr>& args) {
    for (xmlXPathObjectPtr& obj : args) {
        if (obj != nullptr) {
            xmlXPathFreeObject(obj);
            obj = nullptr;
        }
    }
}

// A node as libxml2's merge tells nodes apart: a namespace node (a copy made for each evaluation)
// by its element and prefix, any other by itself.
std::string NodeKey(xmlNodePtr node) {
    std::string key(reinterpret_cast<const char*>(&node), sizeof node);
    if (node != nullptr && node->type == XML_NAMESPACE_DECL) {
        const xmlNs* ns = reinterpret_cast<const xmlNs*>(node);
        key.assign(reinterpret_cast<const char*>(&ns->next), sizeof ns->next);
        key += ':';
        if (ns->prefix != nullptr) {
            key += reinterpret_cast<const char*>(ns->prefix);
        }
    }
    return key;
}

// The union of its node-set arguments, as libxml2 merges them one after the other (the first's
// nodes, then each later one's that the merged set does not hold yet), in time linear in them.
void UnionFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs < 2) {
        XP_ERROR(XPATH_INVALID_ARITY);
    }
    std::vector<xmlXPathObjectPtr> args;
    if (!PopArguments(ctxt, nargs, args)) {
        return;
    }
    unsigned long work = 1;
    for (xmlXPathObjectPtr obj : args) {
        if (!IsNodeSet(obj)) {
            FreeAll(args);
            XP_ERROR(XPATH_INVALID_TYPE);
        }
        work += static_cast<unsigned long>(SizeOf(obj)) + 1;
    }
    if (!XPathCharge(ctxt, work)) {
        FreeAll(args);
        return;
    }
    xmlXPathObjectPtr result = args[0];
    args[0] = nullptr;
    if (result->nodesetval == nullptr) {
        result->nodesetval = xmlXPathNodeSetCreate(nullptr);
    }
    bool ok = result->nodesetval != nullptr;
    try {
        std::unordered_set<std::string> held;
        for (int i = 0; ok && i < result->nodesetval->nodeNr; ++i) {
            held.insert(NodeKey(result->nodesetval->nodeTab[i]));
        }
        for (size_t a = 1; ok && a < args.size(); ++a) {
            xmlNodeSetPtr more = args[a]->nodesetval;
            const int before = result->nodesetval->nodeNr;
            for (int i = 0; ok && more != nullptr && i < more->nodeNr; ++i) {
                if (held.count(NodeKey(more->nodeTab[i])) == 0) {
                    ok = xmlXPathNodeSetAddUnique(result->nodesetval, more->nodeTab[i]) == 0;
                }
            }
            // Nodes of one argument are not looked for among themselves, as in libxml2's merge.
            for (int i = before; ok && i < result->nodesetval->nodeNr; ++i) {
                held.insert(NodeKey(result->nodesetval->nodeTab[i]));
            }
        }
    } catch (...) {
        ok = false;
    }
    FreeAll(args);
    if (!ok) {
        xmlXPathFreeObject(result);
        XP_ERROR(XPATH_MEMORY_ERROR);
    }
    if (valuePush(ctxt, result) < 0) {
        xmlXPathFreeObject(result);
    }
}

enum class Compare { kEq, kNeq, kLt, kLe, kGt, kGe, kUnknown };

Compare CompareOf(xmlXPathObjectPtr obj) {
    if (obj == nullptr || obj->type != XPATH_STRING || obj->stringval == nullptr) {
        return Compare::kUnknown;
    }
    static const char* const kNames[] = {"=", "!=", "<", "<=", ">", ">="};
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        if (xmlStrEqual(obj->stringval, BAD_CAST kNames[i])) {
            return static_cast<Compare>(i);
        }
    }
    return Compare::kUnknown;
}

// Reading each node's string value once (and the nodes themselves), or a string's characters.
unsigned long ReadingCost(xmlXPathParserContextPtr ctxt, xmlXPathObjectPtr obj,
                          unsigned long* longest = nullptr) {
    unsigned long cost = 1;
    if (longest != nullptr) {
        *longest = 0;
    }
    if (obj == nullptr) {
        return cost;
    }
    if (obj->type == XPATH_STRING) {
        return cost + static_cast<unsigned long>(xmlStrlen(obj->stringval));
    }
    if (obj->type != XPATH_NODESET || obj->nodesetval == nullptr) {
        return cost;
    }
    const unsigned long bound = XPathRemaining(ctxt);
    for (int i = 0; i < obj->nodesetval->nodeNr && cost <= bound; ++i) {
        const unsigned long one = XPathStringValueCost(obj->nodesetval->nodeTab[i], bound);
        cost = one > ULONG_MAX - cost ? ULONG_MAX : cost + one;
        if (longest != nullptr) {
            *longest = std::max(*longest, one);
        }
    }
    return cost;
}

// Whether libxml2's comparison of the node's string value with another's is that of the strings
// (it first compares a hash of their first characters, which skips the text of an entity
// reference and gives the document node no hash of its text): then equality may be hashed on
// the strings.
bool ComparesByItsString(xmlNodePtr node) {
    switch (node->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
        case XML_NAMESPACE_DECL:
            return true;
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
            break;
        default:
            return false;
    }
    xmlNodePtr cur = node->children;
    while (cur != nullptr) {
        switch (cur->type) {
            case XML_ELEMENT_NODE:
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
            case XML_COMMENT_NODE:
            case XML_PI_NODE:
                break;
            default:
                return false;
        }
        if (cur->type == XML_ELEMENT_NODE && cur->children != nullptr) {
            cur = cur->children;
            continue;
        }
        while (cur != nullptr && cur != node && cur->next == nullptr) {
            cur = cur->parent;
        }
        cur = cur == nullptr || cur == node ? nullptr : cur->next;
    }
    return true;
}

// The string value as libxml2 reads it to compare node sets: its content, null apart from "".
void ValueKey(xmlNodePtr node, std::string& key) {
    xmlChar* content = xmlNodeGetContent(node);
    key.assign(content != nullptr ? "+" : "-");
    if (content != nullptr) {
        key += reinterpret_cast<const char*>(content);
        xmlFree(content);
    }
}

// = or != between two node sets: whether some pair of nodes has equal (or different) string
// values, by hashing the values once each.
int EqualNodeSets(xmlNodeSetPtr a, xmlNodeSetPtr b, bool equal) {
    std::unordered_set<std::string> values;
    std::string key;
    for (int i = 0; i < a->nodeNr; ++i) {
        ValueKey(a->nodeTab[i], key);
        values.insert(key);
    }
    if (equal) {
        for (int i = 0; i < b->nodeNr; ++i) {
            ValueKey(b->nodeTab[i], key);
            if (values.count(key) != 0) {
                return 1;
            }
        }
        return 0;
    }
    // Some pair differs unless every node of both has the one same value.
    if (values.size() > 1) {
        return 1;
    }
    for (int i = 0; i < b->nodeNr; ++i) {
        ValueKey(b->nodeTab[i], key);
        if (values.count(key) == 0) {
            return 1;
        }
    }
    return 0;
}

// <, <=, > or >= between two node sets: whether some pair of nodes whose numbers are not NaN
// holds, which only the least and the greatest number of each side decide.
int OrderNodeSets(xmlNodeSetPtr a, xmlNodeSetPtr b, Compare op) {
    const double inf = std::numeric_limits<double>::infinity();
    double least[2] = {inf, inf};
    double greatest[2] = {-inf, -inf};
    bool any[2] = {false, false};
    const xmlNodeSetPtr sides[2] = {a, b};
    for (int s = 0; s < 2; ++s) {
        for (int i = 0; i < sides[s]->nodeNr; ++i) {
            const double v = xmlXPathCastNodeToNumber(sides[s]->nodeTab[i]);
            if (xmlXPathIsNaN(v)) {
                continue;
            }
            any[s] = true;
            least[s] = std::min(least[s], v);
            greatest[s] = std::max(greatest[s], v);
        }
    }
    if (!any[0] || !any[1]) {
        return 0;
    }
    switch (op) {
        case Compare::kLt:
            return least[0] < greatest[1];
        case Compare::kLe:
            return least[0] <= greatest[1];
        case Compare::kGt:
            return greatest[0] > least[1];
        default:
            return greatest[0] >= least[1];
    }
}

// One comparison of the chain, charged first; takes both values. -1 on an error (set).
int CompareOne(xmlXPathParserContextPtr ctxt, xmlXPathObjectPtr a, Compare op,
               xmlXPathObjectPtr b) {
    unsigned long longestA = 0;
    unsigned long longestB = 0;
    const unsigned long readA = ReadingCost(ctxt, a, &longestA);
    const unsigned long readB = ReadingCost(ctxt, b, &longestB);
    // The string values are read (and walked) once each before anything else is done.
    if (!XPathCharge(ctxt, readA > ULONG_MAX - readB ? ULONG_MAX : readA + readB)) {
        xmlXPathFreeObject(a);
        xmlXPathFreeObject(b);
        return -1;
    }
    bool ours = false;
    if (IsNodeSet(a) && IsNodeSet(b)) {
        xmlNodeSetPtr sides[2] = {a->nodesetval, b->nodesetval};
        ours = true;
        if (op == Compare::kEq || op == Compare::kNeq) {
            for (xmlNodeSetPtr set : sides) {
                for (int i = 0; ours && set != nullptr && i < set->nodeNr; ++i) {
                    ours = ComparesByItsString(set->nodeTab[i]);
                }
            }
        }
        // Otherwise libxml2's own, which compares the pairs: each pair, and the strings of any
        // pair whose hashes agree.
        if (!ours &&
            !XPathCharge(ctxt, XPathProduct(XPathProduct(static_cast<unsigned long>(SizeOf(a)),
                                                         static_cast<unsigned long>(SizeOf(b))),
                                            1 + std::min(longestA, longestB)))) {
            xmlXPathFreeObject(a);
            xmlXPathFreeObject(b);
            return -1;
        }
    }
    int result = 0;
    if (ours) {
        xmlNodeSetPtr x = a->nodesetval;
        xmlNodeSetPtr y = b->nodesetval;
        if (x != nullptr && y != nullptr && x->nodeNr > 0 && y->nodeNr > 0) {
            try {
                result = op == Compare::kEq || op == Compare::kNeq
                             ? EqualNodeSets(x, y, op == Compare::kEq)
                             : OrderNodeSets(x, y, op);
            } catch (...) {
                result = -1;
                xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
            }
        }
        xmlXPathFreeObject(a);
        xmlXPathFreeObject(b);
        return result;
    }
    // libxml2's own comparisons take their operands off the stack.
    if (valuePush(ctxt, a) < 0) {
        xmlXPathFreeObject(a);
        xmlXPathFreeObject(b);
        return -1;
    }
    if (valuePush(ctxt, b) < 0) {
        xmlXPathFreeObject(b);
        return -1;
    }
    switch (op) {
        case Compare::kEq:
            result = xmlXPathEqualValues(ctxt);
            break;
        case Compare::kNeq:
            result = xmlXPathNotEqualValues(ctxt);
            break;
        case Compare::kLt:
            result = xmlXPathCompareValues(ctxt, 1, 1);
            break;
        case Compare::kLe:
            result = xmlXPathCompareValues(ctxt, 1, 0);
            break;
        case Compare::kGt:
            result = xmlXPathCompareValues(ctxt, 0, 1);
            break;
        default:
            result = xmlXPathCompareValues(ctxt, 0, 0);
            break;
    }
    return ctxt->error != XPATH_EXPRESSION_OK ? -1 : result;
}

// f(a, 'op', b, 'op', c, ...): (a op b) op c ..., each comparison as libxml2 makes it.
void CompareFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs < 3 || nargs % 2 == 0) {
        XP_ERROR(XPATH_INVALID_ARITY);
    }
    std::vector<xmlXPathObjectPtr> args;
    if (!PopArguments(ctxt, nargs, args)) {
        return;
    }
    for (size_t i = 1; i < args.size(); i += 2) {
        if (CompareOf(args[i]) == Compare::kUnknown) {
            FreeAll(args);
            XP_ERROR(XPATH_INVALID_OPERAND);
        }
    }
    xmlXPathObjectPtr value = args[0];
    args[0] = nullptr;
    for (size_t i = 1; i < args.size(); i += 2) {
        const Compare op = CompareOf(args[i]);
        xmlXPathObjectPtr right = args[i + 1];
        args[i + 1] = nullptr;
        const int holds = CompareOne(ctxt, value, op, right);
        value = holds < 0 ? nullptr : xmlXPathNewBoolean(holds);
        if (value == nullptr) {
            if (holds >= 0) {
                xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
            }
            FreeAll(args);
            return;
        }
    }
    FreeAll(args);
    if (valuePush(ctxt, value) < 0) {
        xmlXPathFreeObject(value);
    }
}

}  // namespace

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

xmlXPathFunction XPathOperatorFunction(const xmlChar* name, const xmlChar* uri) {
    if (uri != nullptr || name == nullptr) {
        return nullptr;
    }
    if (xmlStrEqual(name, BAD_CAST kUnion)) {
        return UnionFunction;
    }
    if (xmlStrEqual(name, BAD_CAST kCompare)) {
        return CompareFunction;
    }
    return nullptr;
}
