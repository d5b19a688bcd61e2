// k++ with a recording stand-in for ccdrv beside it, and with the machine's
// real C compiler driver as ccdrv.
#include "built.h"
#include "io.h"
#include "process.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace camkit_test;
using namespace rig;
namespace fs = std::filesystem;

namespace {

using words = std::vector<std::string>;

// Because k++ replaces itself with ccdrv, one result covers both: after a successful exec the
// status and output are ccdrv's.
struct kpp_run {
    run_result result;
    words received; // what ccdrv was started with, argv[0] first; empty if not started
};

// A directory holding k++ under `name` and, unless told otherwise, the
// recording ccdrv.
std::string install(const std::string &name = "k++", bool with_ccdrv = true)
{
    // k++ looks for ccdrv in the directory given by argv[0] and picks its libraries by the name
    // itself, so each test gets its own directory, where the copy can have another name.
    std::string dir = temp_dir();
    fs::copy_file(bin("k++"), dir + "/" + name);
    if (with_ccdrv)
        fs::copy_file(bin("fake_ccdrv"), dir + "/ccdrv");
    return dir;
}

// exec_path is the file that is started and argv0 the name it is told; they are separate so that a
// test can give k++ a name that does not match its place.
kpp_run kpp(const std::string &exec_path, const std::string &argv0, const words &args,
            run_options opt = {})
{
    std::string record = temp_dir() + "/record";
    words argv{argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    opt.exec_path = exec_path;
    opt.env.push_back("FAKE_CCDRV_RECORD=" + record);
    // k++ itself fails with status 1, so a 7 shows that ccdrv was reached.
    opt.env.push_back("FAKE_CCDRV_STATUS=7");
    kpp_run r{run(argv, {}, opt), {}};
    if (fs::exists(record)) {
        bytes data = read_file(record);
        std::string word;
        // Each recorded word ends with a zero byte, which keeps empty arguments: 'a', 0, 0 reads
        // back as "a" and "".
        for (unsigned char c : data) {
            if (c == 0) {
                r.received.push_back(word);
                word.clear();
            } else {
                word += static_cast<char>(c);
            }
        }
    }
    return r;
}

// What -v shows: each word after a space, then a newline.
std::string echo_line(const words &command)
{
    std::string line;
    for (const auto &w : command)
        line += " " + w;
    return line + "\n";
}

// Two words go around foo.c, and -lm moves behind the added libraries. k++ reserves argc 6 + 2
// added words + 4 = 12 pointers and uses 11, ten words and the terminator, since the moved -lm is
// counted both as an argument and as a library.
TEST(Kpp, WorkedExample)
{
    std::string dir = install();
    kpp_run r = kpp(dir + "/k++", dir + "/k++", {"-v", "-O", "foo.c", "bar.o", "-lm"});
    const std::string ccdrv = dir + "/ccdrv";
    words want{ccdrv, "-v", "-O", "-xc++", "foo.c", "-xnone", "bar.o", "-lk++", "-lstdc++", "-lm"};
    EXPECT_EQ(r.received, want);
    EXPECT_EQ(r.result.err, " " + ccdrv + " -v -O -xc++ foo.c -xnone bar.o -lk++ -lstdc++ -lm\n");
    EXPECT_EQ(r.result.status, 7) << "the run ends with ccdrv's status";
    EXPECT_TRUE(r.result.out.empty());
}

// Libraries are added, and the first math library moved, only while the library level is above 0.
// Options such as -c, -E or -nostdlib set it to 0 wherever they stand, before or after the inputs,
// but inputs are still marked as C++.
TEST(Kpp, Rewriting)
{
    // The exemption after -x ends at the next word of two or more characters that is neither an
    // option nor an option's value. In "-x c++ foo.c" that is "c++", so foo.c is marked; in "-x c
    // foo.c" the single "c" is passed over and foo.c uses up the exemption.
    const struct {
        const char *name;
        words args, want; // want: what follows the driver path
    } cases[] = {
        {"-v alone: no libraries", {"-v"}, {"-v"}},
        {"-v among others keeps the libraries",
         {"-v", "x.o"},
         {"-v", "x.o", "-lk++", "-lstdc++", "-lm"}},
        {"-c before the input", {"-c", "foo.c"}, {"-c", "-xc++", "foo.c", "-xnone"}},
        {"-c after the input", {"foo.c", "-c"}, {"-xc++", "foo.c", "-xnone", "-c"}},
        {"-S, nothing marked: passed unchanged", {"-S", "foo.o"}, {"-S", "foo.o"}},
        {"-nostdlib", {"-nostdlib", "foo.o"}, {"-nostdlib", "foo.o"}},
        {"-MM", {"-MM", "a.c"}, {"-MM", "-xc++", "a.c", "-xnone"}},
        {"-E", {"-E", "a.c"}, {"-E", "-xc++", "a.c", "-xnone"}},
        {"-M", {"a.o", "-M"}, {"a.o", "-M"}},
        {"-L takes a value", {"-L", "x.c", "-c"}, {"-L", "x.c", "-c"}},
        {"preprocessed input",
         {"foo.i"},
         {"-xc++-cpp-output", "foo.i", "-xnone", "-lk++", "-lstdc++", "-lm"}},
        {"names that are not C",
         {"x.c", ".c", "foo.C", "foo.cc", "foo.ii", "foo.cpp", "-c"},
         {"-xc++", "x.c", "-xnone", ".c", "foo.C", "foo.cc", "foo.ii", "foo.cpp", "-c"}},
        {"-lmath replaces -lm", {"-lmath", "foo.o"}, {"foo.o", "-lk++", "-lstdc++", "-lmath"}},
        {"the first math library moves to the end",
         {"-lm", "-lmath", "foo.o"},
         {"-lmath", "foo.o", "-lk++", "-lstdc++", "-lm"}},
        {"-lm keeps its place with -c",
         {"-lm", "-c", "a.c"},
         {"-lm", "-c", "-xc++", "a.c", "-xnone"}},
        {"-lm keeps its place with -nostdlib",
         {"-lm", "-nostdlib", "a.o"},
         {"-lm", "-nostdlib", "a.o"}},
        {"-lmx and -lm2 are not math libraries",
         {"-lmx", "-lm2", "a.o"},
         {"-lmx", "-lm2", "a.o", "-lk++", "-lstdc++", "-lm"}},
        {"the value of -o is not an input",
         {"-o", "foo.c", "bar.c"},
         {"-o", "foo.c", "-xc++", "bar.c", "-xnone", "-lk++", "-lstdc++", "-lm"}},
        {"-I dir takes a value", {"-I", "x.c", "-c"}, {"-I", "x.c", "-c"}},
        {"-Idir takes none", {"-Ix.c", "y.c", "-c"}, {"-Ix.c", "-xc++", "y.c", "-xnone", "-c"}},
        {"-Tdata takes a value, -Ttext none",
         {"-Tdata", "a.c", "-Ttext", "b.c", "-c"},
         {"-Tdata", "a.c", "-Ttext", "-xc++", "b.c", "-xnone", "-c"}},
        {"-xc exempts the next input",
         {"-xc", "foo.c", "bar.c", "-c"},
         {"-xc", "foo.c", "-xc++", "bar.c", "-xnone", "-c"}},
        {"-x c++: the language word clears the exemption",
         {"-x", "c++", "foo.c", "-c"},
         {"-x", "c++", "-xc++", "foo.c", "-xnone", "-c"}},
        {"-x c: a one-character word does not",
         {"-x", "c", "foo.c", "-c"},
         {"-x", "c", "foo.c", "-c"}},
        {"a value never clears the exemption",
         {"-x", "-o", "out", "foo.c", "-c"},
         {"-x", "-o", "out", "foo.c", "-c"}},
        {"empty and one-character words",
         {"", "-", "a.c", "-c"},
         {"", "-", "-xc++", "a.c", "-xnone", "-c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = install();
        kpp_run r = kpp(dir + "/k++", dir + "/k++", c.args);
        words want{dir + "/ccdrv"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(r.received, want);
        // In this table -v stands first wherever it occurs, so the first argument tells whether an
        // echo is due.
        EXPECT_EQ(r.result.err, c.args.front() == "-v" ? echo_line(want) : "");
        EXPECT_EQ(r.result.status, 7);
    }
}

// The end of argv[0] decides on -lk++. "++" is shorter than that ending, so the length must be
// compared before the characters, or the comparison would start ahead of the string.
TEST(Kpp, InvokedName)
{
    const struct {
        const char *name;
        std::string file, argv0; // argv0: "@" for the full path
        words want;
        bool on_path;
    } cases[] = {
        {"another name: no -lk++", "c++", "@", {"a.o", "-lstdc++", "-lm"}, false},
        {"too short to end in k++", "++", "@", {"a.o", "-lstdc++", "-lm"}, false},
        {"found along PATH", "k++", "k++", {"a.o", "-lk++", "-lstdc++", "-lm"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = install(c.file);
        std::string argv0 = c.argv0 == "@" ? dir + "/" + c.file : c.argv0;
        run_options opt;
        if (c.on_path)
            opt.env.push_back("PATH=" + dir + ":/usr/bin:/bin");
        kpp_run r = kpp(dir + "/" + c.file, argv0, {"-v", "a.o"}, opt);
        std::string driver = c.on_path ? "ccdrv" : dir + "/ccdrv";
        words want{driver, "-v"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(r.received, want);
        EXPECT_EQ(r.result.err, echo_line(want));
    }
}

// Complaints about the command line end in two newlines, one from the text and one from
// error_exit; a failed exec ends in one.
TEST(Kpp, Failures)
{
    std::string dir = install();
    std::string self = dir + "/k++";
    const struct {
        const char *name;
        // The path of ccdrv is built from argv0, not from where the file lies. "/k++" has an empty
        // directory part, which gives "/ccdrv", and a name ending in '/' leaves no program name,
        // so that message starts with the colon.
        std::string exec, argv0;
        words args;
        run_options opt;
        std::string err;
    } cases[] = {
        {"no arguments", self, self, {}, {}, "k++: No input files specified.\n\n"},
        {"-o without its value",
         self,
         self,
         {"a.c", "-o"},
         {},
         "k++: argument to `-o' missing\n\n"},
        {"-Tdata without its value",
         self,
         self,
         {"-Tdata"},
         {},
         "k++: argument to `-Tdata' missing\n\n"},
        {"ccdrv is missing",
         install("k++", false) + "/k++",
         "/tmp/nowhere/k++",
         {"a.o"},
         {},
         "k++: /tmp/nowhere/ccdrv: No such file or directory\n"},
        {"invoked as /k++", self, "/k++", {"a.o"}, {}, "k++: /ccdrv: No such file or directory\n"},
        {"not on PATH",
         self,
         "k++",
         {"a.o"},
         {.env = {"PATH=/nonexistent"}},
         "k++: ccdrv: No such file or directory\n"},
        {"a name ending in '/': no program name",
         self,
         dir + "/",
         {"-o"},
         {},
         ": argument to `-o' missing\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kpp_run r = kpp(c.exec, c.argv0, c.args, c.opt);
        EXPECT_EQ(r.result.status, 1);
        EXPECT_EQ(r.result.err, c.err);
        EXPECT_TRUE(r.received.empty()) << "ccdrv must not run";
    }
}

// With argc 0 there is no argv[0] to read, and k++ must end with a message instead of a crash.
// Some Linux kernels pass one empty word instead, which leads to the message for missing inputs,
// so the text is not compared.
TEST(Kpp, EmptyArgumentVector)
{
    std::string dir = install();
    kpp_run r = kpp(dir + "/k++", "", {}, {.empty_argv = true});
    EXPECT_EQ(r.result.status, 1);
    EXPECT_EQ(r.result.signal, 0);
    EXPECT_FALSE(r.result.err.empty());
    EXPECT_TRUE(r.received.empty());
}

// The machine's C compiler driver as ccdrv: a C++ program in a file named
// like C compiles and links with the libraries k++ adds.
TEST(KppWithGcc, CompilesAndLinksCxxInACFile)
{
    std::string dir = install("k++", false);
    // The link carries the name k++ looks for, so the exec starts the real gcc with the rewritten
    // arguments.
    fs::create_symlink("/usr/bin/gcc", dir + "/ccdrv");
    std::string lib = temp_dir();
    // k++ adds -lk++ to the link, so the linker has to find a library of that name, even one with
    // nothing in it.
    ASSERT_EQ(run({"/usr/bin/ar", "rc", lib + "/libk++.a"}).status, 0); // an empty library
    // The ending matters: gcc would compile this text as C if k++ did not put -xc++ before it.
    std::string src = dir + "/prog.c";
    {
        bytes text = to_bytes(R"(#include <cmath>
#include <cstdio>
#include <string>
#include <vector>
namespace greet { std::string hello(const char *who) { return std::string("hello, ") + who; } }
int main()
{
    std::vector<int> v{1, 4, 9};
    std::printf("%s %d\n", greet::hello("k++").c_str(), static_cast<int>(std::sqrt(v.back())));
}
)");
        FILE *f = fopen(src.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    std::string exe = dir + "/prog";
    // The words after -o and -L are taken as values and not examined as inputs, so src alone is
    // marked.
    auto r = run({dir + "/k++", "-o", exe, src, "-L", lib});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = run({exe});
    EXPECT_EQ(out.status, 0);
    // The 3 is the square root of 9, the last element of the vector.
    EXPECT_EQ(std::string(out.out.begin(), out.out.end()), "hello, k++ 3\n");

    std::string obj = dir + "/prog.o";
    // With -c no libraries are added, so the directory of libk++.a is not needed.
    r = run({dir + "/k++", "-c", src, "-o", obj});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(obj));
    auto kind = run({"/usr/bin/file", "-b", obj});
    if (kind.status == 0) { // file(1) is not everywhere
        EXPECT_NE(std::string(kind.out.begin(), kind.out.end()).find("relocatable"),
                  std::string::npos);
    }
}

} // namespace
