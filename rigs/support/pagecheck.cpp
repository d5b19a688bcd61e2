// pagecheck PAGE EXAMPLE HEADER...: installed headers and their section-3
// page say the same.  The page's SYNOPSIS holds each declaration of the
// headers (a macro's #define too, each under the #if lines around it, as
// .Fd lines), and nothing else; its NAME section names each function of
// the headers; each name they declare is described after the SYNOPSIS;
// and the page's first example is the example program, as it stands in
// the tree.  Prints what differs and exits with 1; 0 when nothing does.
#include "io.h"

#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

int problems = 0;

void problem(const std::string &what)
{
    fprintf(stderr, "pagecheck: %s\n", what.c_str());
    problems++;
}

// One blank between words, none inside brackets or before punctuation,
// and a pointer's star beside the name it qualifies.
std::string normalized(const std::string &text)
{
    std::string out;
    for (char c : text) {
        bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (blank && (out.empty() || out.back() == ' '))
            continue;
        out += blank ? ' ' : c;
    }
    std::string tidy;
    for (std::size_t i = 0; i < out.size(); i++) {
        char c = out[i];
        bool drop_blank =
            c == ' ' &&
            (i + 1 == out.size() || out[i + 1] == ')' || out[i + 1] == ',' || out[i + 1] == ';' ||
             (!tidy.empty() && (tidy.back() == '(' || tidy.back() == '*')));
        if (!drop_blank)
            tidy += c;
    }
    return tidy;
}

// The #if lines a declaration stands under, before it: "[#ifdef X] ...".
std::string under(const std::vector<std::string> &conditions, const std::string &decl)
{
    std::string out;
    for (const auto &c : conditions)
        out += "[" + c + "] ";
    return out + decl;
}

// Follows the preprocessor lines of a header or a SYNOPSIS: #if lines
// open a condition, #endif closes it, and a #define is a declaration.
// Returns false for a line that declares nothing (#pragma, #include).
bool directive(const std::string &line, std::vector<std::string> &conditions,
               std::vector<std::string> &found)
{
    const std::string text = normalized(line);
    const std::string word = text.substr(0, text.find(' '));
    if (word == "#if" || word == "#ifdef" || word == "#ifndef") {
        conditions.push_back(text);
    } else if (word == "#endif") {
        if (conditions.empty())
            problem("an #endif without its #if");
        else
            conditions.pop_back();
    } else if (word == "#define") {
        found.push_back(under(conditions, text));
    } else if (word != "#pragma" && word != "#include") {
        problem("a preprocessor line pagecheck does not follow: " + text);
    }
    return word != "#pragma" && word != "#include";
}

// The declarations of a header, each without its ';' (a function defined
// in the header counts by its prototype).
std::vector<std::string> header_declarations(const std::string &text)
{
    std::vector<std::string> found;
    std::vector<std::string> conditions;
    std::string statement;
    int depth = 0;
    bool body = false; // inside a function's body: it is not part of the declaration
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, end - pos);
        pos = end;
        std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '#') {
            directive(line, conditions, found);
            continue;
        }
        std::size_t comment = line.find("//");
        if (comment != std::string::npos)
            line = line.substr(0, comment) + "\n";
        for (char c : line) {
            if (c == '{' && depth++ == 0 && statement.find('(') != std::string::npos &&
                statement.find('=') == std::string::npos)
                body = true;
            if (!body)
                statement += c;
            if (c == '}' && --depth == 0 && body) {
                found.push_back(under(conditions, normalized(statement)));
                statement.clear();
                body = false;
            } else if (c == ';' && depth == 0) {
                statement.pop_back();
                found.push_back(under(conditions, normalized(statement)));
                statement.clear();
            }
        }
    }
    if (!normalized(statement).empty())
        problem("the header ends inside a declaration: " + normalized(statement));
    if (!conditions.empty())
        problem("the header ends inside " + conditions.back());
    return found;
}

// The name a declaration declares: the identifier before its parameter
// list, its '=' or its brace, or its last one; that of a pointer to a
// function, inside "(*...)".
std::string declared_name(std::string decl, bool &function)
{
    while (decl.compare(0, 1, "[") == 0) // the #if lines it stands under
        decl = decl.substr(decl.find("] ") + 2);
    if (decl.compare(0, 8, "#define ") == 0) {
        function = false;
        decl = decl.substr(8);
        return decl.substr(0, decl.find_first_of(" ("));
    }
    // A pointer to a function, "type (*name)(parameters)", is a variable; a
    // function that takes one has its own parameter list first.
    std::size_t pointer = decl.find("(*");
    if (pointer != std::string::npos && pointer == decl.find('(')) {
        function = false;
        std::size_t start = pointer + 2;
        return decl.substr(start, decl.find(')', start) - start);
    }
    std::size_t cut = decl.find('(');
    function = cut != std::string::npos;
    if (!function)
        cut = std::min(decl.find(" ="), decl.find(" {"));
    std::string head = decl.substr(0, cut);
    std::size_t start = head.size();
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(head[start - 1])) != 0 ||
                         head[start - 1] == '_'))
        start--;
    return head.substr(start);
}

// A macro line's arguments: words, or "quoted words".
std::vector<std::string> arguments(const std::string &line)
{
    std::vector<std::string> args;
    std::size_t pos = line.find(' ');
    while (pos != std::string::npos && pos < line.size()) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string::npos)
            break;
        std::size_t end;
        if (line[pos] == '"') {
            end = line.find('"', pos + 1);
            args.push_back(line.substr(pos + 1, end - pos - 1));
            pos = end == std::string::npos ? end : end + 1;
        } else {
            end = line.find(' ', pos);
            args.push_back(line.substr(pos, end - pos));
            pos = end;
        }
    }
    return args;
}

std::string joined(const std::vector<std::string> &words, const char *between, std::size_t from = 0)
{
    std::string out;
    for (std::size_t i = from; i < words.size(); i++)
        out += (i > from ? between : "") + words[i];
    return out;
}

struct page {
    std::vector<std::string> synopsis; // declarations, as the header has them
    std::set<std::string> names;       // of the NAME section
    std::set<std::string> described;   // names the text after the SYNOPSIS mentions
    std::string example;               // the first literal display of EXAMPLES
};

bool is_identifier(const std::string &word)
{
    if (word.empty() || std::isdigit(static_cast<unsigned char>(word[0])) != 0)
        return false;
    for (char c : word)
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_')
            return false;
    return true;
}

page read_page(const std::string &text)
{
    page p;
    std::string section, type, example;
    std::vector<std::string> conditions; // the .Fd #if lines open in the SYNOPSIS
    bool in_example = false, example_done = false;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const std::string macro = line.substr(0, line.find(' '));
        const std::vector<std::string> args = arguments(line);
        if (macro == ".Sh") {
            section = joined(args, " ");
            continue;
        }
        if (in_example) {
            if (line == ".Ed") {
                in_example = false;
                example_done = true;
            } else {
                std::string unescaped;
                for (std::size_t i = 0; i < line.size(); i++) {
                    bool escape = line.compare(i, 2, "\\e") == 0;
                    unescaped += escape ? '\\' : line[i];
                    i += escape ? 1 : 0;
                }
                p.example += unescaped + "\n";
            }
            continue;
        }
        if (section == "NAME" && macro == ".Nm" && !args.empty()) {
            p.names.insert(args[0]);
        } else if (section == "SYNOPSIS") {
            if (macro == ".Ft") {
                type = joined(args, " ");
            } else if (macro == ".Fn" && !args.empty()) {
                p.synopsis.push_back(under(conditions, normalized(type + " " + args[0] + "(" +
                                                                  joined(args, ", ", 1) + ")")));
                type.clear();
            } else if (macro == ".Vt") {
                std::vector<std::string> words = args;
                if (!words.empty() && words.back() == ";")
                    words.pop_back();
                p.synopsis.push_back(under(conditions, normalized(joined(words, " "))));
            } else if (macro == ".Fd") {
                std::string text = joined(args, " ");
                for (std::size_t q; (q = text.find("\\(dq")) != std::string::npos;)
                    text.replace(q, 4, "\"");
                if (!directive(text, conditions, p.synopsis))
                    problem("the SYNOPSIS holds a line that declares nothing: " + line);
            } else if (macro != ".In" && macro != ".Pp" && !line.empty()) {
                problem("the SYNOPSIS holds a line that is no declaration: " + line);
            }
        } else if (!section.empty()) {
            if (section == "EXAMPLES" && macro == ".Bd" && !example_done)
                in_example = true;
            // A name set in a macro (.Fn, .Va, .Dv, .Vt, also after .It).
            if (!line.empty() && line[0] == '.')
                for (const auto &a : args)
                    if (is_identifier(a))
                        p.described.insert(a);
        }
    }
    if (!conditions.empty())
        problem("the SYNOPSIS ends inside " + conditions.back());
    return p;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: pagecheck PAGE EXAMPLE HEADER...\n");
        return 2;
    }
    const std::string headers = joined(std::vector<std::string>(argv + 3, argv + argc), " and ");
    std::vector<std::string> declared;
    for (int i = 3; i < argc; i++) {
        std::vector<std::string> more = header_declarations(rig::read_text(argv[i]));
        declared.insert(declared.end(), more.begin(), more.end());
    }
    const page p = read_page(rig::read_text(argv[1]));

    const std::set<std::string> in_header(declared.begin(), declared.end());
    const std::set<std::string> in_page(p.synopsis.begin(), p.synopsis.end());
    for (const auto &d : in_header)
        if (in_page.count(d) == 0)
            problem("the page's SYNOPSIS lacks: " + d);
    for (const auto &d : in_page)
        if (in_header.count(d) == 0)
            problem("the header does not declare: " + d);
    if (declared.size() != in_header.size() || p.synopsis.size() != in_page.size())
        problem("a declaration stands twice");

    std::set<std::string> functions;
    for (const auto &d : declared) {
        bool function = false;
        std::string name = declared_name(d, function);
        if (function)
            functions.insert(name);
        if (p.described.count(name) == 0)
            problem(name + " is in the SYNOPSIS alone: nothing after it describes it");
    }
    for (const auto &f : functions)
        if (p.names.count(f) == 0)
            problem("the NAME section does not name the function " + f);
    for (const auto &n : p.names)
        if (functions.count(n) == 0)
            problem("the NAME section names " + n + ", which the header has no function of");

    if (p.example != rig::read_text(argv[2]))
        problem(std::string("the page's first example is not ") + argv[2] + " as it stands");
    if (problems == 0)
        printf("pagecheck: %s and the page say the same (%zu declarations, %zu functions)\n",
               headers.c_str(), declared.size(), functions.size());
    return problems == 0 ? 0 : 1;
}
