// Read, not compiled, by the size check with a function limit of 6 lines: only Long (7 lines) is
// past it. Each other piece is a form the check must not take for a long function, or must not
// let hide one: braces in comments and literals, initializers, member initializers, lambdas.
#include <string>

namespace fixture {

struct Table {
    int a;
    int b;
};
const Table kTable[] = {
    {1, 2},
    {3, 4},
};

class Holder {
public:
    Holder() : m_value{1}, m_text("{{{") {}
    int value() const { return m_value; }

private:
    int m_value;
    std::string m_text;
};

// "}" and '{' in literals and /* { */ in comments count for nothing.
int Short(int x) {
    const char* open = "{";
    const char close = '}';
    /* { { { */
    return x + open[0] + close;  // }
}

int Long(int x) {
    auto twice = [](int y) {
        const int z = 2 * y;
        return z;
    };
    return twice(x);
}

}  // namespace fixture
