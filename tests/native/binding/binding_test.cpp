// The binding layer inside an embedded interpreter: the pieces that no
// registered callable reaches yet, and the texts the interpreter does not
// decide.
#include <Python.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <new>
#include <sstream>

#include "binding/classes.hpp"
#include "binding/errors.hpp"
#include "binding/params.hpp"
#include "common/error.hpp"
#include "common/fault.hpp"

using namespace splat;
using namespace splat::binding;

namespace {

// Registered as a global gtest environment in main, so the interpreter is started once before the
// first test and finalized after the last. Py_InitializeEx(1) also installs Python's signal
// handlers, which the Signals tests need so that a raised SIGINT becomes a pending
// KeyboardInterrupt.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override { Py_InitializeEx(1); }
    void TearDown() override { Py_FinalizeEx(); }
};

// Runs Python source in a fresh namespace and returns the value of `result`.
Ref eval(const char* source) {
    // The fresh namespace needs __builtins__ so that the source can use built-in names and class
    // statements. On a compile or evaluation failure the traceback is printed, a non-fatal test
    // failure is recorded and an empty Ref is returned. The namespace dict is released on return,
    // so the value of `result` stays alive only through the Ref taken from it.
    Ref globals = Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    Ref code = Ref::steal(Py_CompileString(source, "<test>", Py_file_input));
    Ref done = code ? Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get())) : Ref();
    if (!done) {
        PyErr_Print();
        ADD_FAILURE() << "Python source failed: " << source;
        return Ref();
    }
    return Ref::borrow(PyDict_GetItemString(globals.get(), "result"));
}

// The exception that a body raised through the entry guard, as (type name, str).
struct Raised {
    std::string type;
    std::string text;
    Ref value;
};

template <typename Body>
Raised raised_by(Body body) {
    // The body runs inside guard, the wrapper the entry points use, so a C++ exception it throws
    // arrives here as a set Python exception. A non-null result means success. Otherwise the
    // exception is fetched, which also clears it, so the next test starts with no error pending.
    PyObject* result = guard([&]() -> PyObject* {
        body();
        Py_RETURN_NONE;
    });
    Raised out;
    if (result != nullptr) {
        Py_DECREF(result);
        return out;
    }
    PythonError error = PythonError::fetch();
    out.type = type_name_of(error.value());
    str_lossy(error.value(), out.text);
    out.value = Ref::borrow(error.value());
    return out;
}

// These mirror the parameter lists of BoundingBox.__new__ and split_ply. The first field decides
// the prefix in error texts: a class name gives "BoundingBox.__new__()", null gives "split_ply()".
const Params four{"BoundingBox", "__new__", {"min_x", "max_x", "min_y", "max_y"}};
const Params one{nullptr, "split_ply", {"config"}};

Raised bind_with(const Params& params, const char* args_source, const char* kwargs_source) {
    // Both halves are built by one Python expression. The kwargs source "None" stands for no
    // keyword dict and is passed as nullptr, as the C API passes calls that have no keywords.
    std::string source = std::string("result = (") + args_source + ", " + kwargs_source + ")";
    Ref pair = eval(source.c_str());
    PyObject* args = PyTuple_GetItem(pair.get(), 0);
    PyObject* kwargs = PyTuple_GetItem(pair.get(), 1);
    return raised_by([&] { bind(params, args, kwargs == Py_None ? nullptr : kwargs); });
}

// Every text must match Python's own wording for the same mistake. The missing-argument cases show
// the list form: "'a' and 'b'" for two names and "'a', 'b', and 'c'" for three.
TEST(Bind, ErrorTexts) {
    struct Case {
        const Params* params;
        const char* args;
        const char* kwargs;
        const char* text;
    } cases[] = {
        {&four, "(1, 2, 3, 4, 5)", "None",
         "BoundingBox.__new__() takes 4 positional arguments but 5 were given"},
        // "was" for one argument, "arguments" stays plural
        {&one, "(1, 2)", "None", "split_ply() takes 1 positional arguments but 2 were given"},
        {&four, "(1, 2)", "{'min_x': 1}",
         "BoundingBox.__new__() got multiple values for argument 'min_x'"},
        {&one, "()", "{'conf': 1}", "split_ply() got an unexpected keyword argument 'conf'"},
        {&one, "()", "{}", "split_ply() missing 1 required positional argument: 'config'"},
        {&four, "(1, 2)", "None",
         "BoundingBox.__new__() missing 2 required positional arguments: 'min_y' and 'max_y'"},
        {&four, "(1,)", "None",
         "BoundingBox.__new__() missing 3 required positional arguments: 'max_x', 'min_y', and 'max_y'"},
        {&four, "()", "{'max_x': 1}",
         "BoundingBox.__new__() missing 3 required positional arguments: 'min_x', 'min_y', and 'max_y'"},
        // the keywords are taken in the dictionary's order
        {&four, "()", "{'zz': 1, 'min_x': 2}",
         "BoundingBox.__new__() got an unexpected keyword argument 'zz'"},
    };
    // SCOPED_TRACE labels each failure with the case's argument sources, since all cases share one
    // loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " " + c.kwargs);
        Raised r = bind_with(*c.params, c.args, c.kwargs);
        EXPECT_EQ(r.type, "TypeError");
        EXPECT_EQ(r.text, c.text);
    }
    const Params two{nullptr, "f", {"a", "b"}};
    EXPECT_EQ(bind_with(two, "(1,)", "None").text,
              "f() missing 1 required positional argument: 'b'");
    // One positional argument and three keywords together fill all four parameters, so bind raises
    // nothing and type stays empty.
    Raised ok = bind_with(four, "(1,)", "{'max_y': 4, 'min_y': 3, 'max_x': 2}");
    EXPECT_EQ(ok.type, "");
}

// bind returns the slots in parameter order, whatever the order of the keywords. Here min_x=1
// comes by position and max_x=2, min_y=3, max_y=4 by keyword, so slot i holds i+1.
TEST(Bind, SlotsInParameterOrder) {
    Ref pair = eval("result = ((1,), {'max_y': 4, 'min_y': 3, 'max_x': 2})");
    auto slots = bind(four, PyTuple_GetItem(pair.get(), 0), PyTuple_GetItem(pair.get(), 1));
    ASSERT_EQ(slots.size(), 4u);
    for (long i = 0; i < 4; ++i) EXPECT_EQ(PyLong_AsLong(slots[i]), i + 1);
}

// The converter runs through convert_arg, so a TypeError it raises comes back prefixed with
// "argument '<name>': ". Multi-line sources that define classes contain "result = " and are used
// as they are.
template <typename Convert>
Raised convert_named(const char* name, const char* source, Convert convert) {
    // An expression, or code that sets `result` itself.
    std::string code = std::string(source).find("result = ") == std::string::npos
                           ? std::string("result = ") + source
                           : std::string(source);
    Ref value = eval(code.c_str());
    return raised_by([&] { convert_arg(name, value.get(), convert); });
}

// to_unsigned takes anything with __index__ (True gives 1, I() gives 7) and covers the full 64-bit
// range up to 2**64 - 1. Below zero or above that range it raises OverflowError. A float is a
// TypeError, and rfind(..., 0) == 0 checks that its text starts with the argument prefix.
TEST(Convert, UnsignedIntegers) {
    Ref value = eval("result = 2**64 - 1");
    EXPECT_EQ(to_unsigned(value.get()), 18446744073709551615ull);
    EXPECT_EQ(to_unsigned(eval("result = True").get()), 1u);
    EXPECT_EQ(to_unsigned(eval("class I:\n  def __index__(self): return 7\nresult = I()").get()),
              7u);

    EXPECT_EQ(convert_named("vertex_count", "-1", to_unsigned).type, "OverflowError");
    EXPECT_EQ(convert_named("vertex_count", "2**64", to_unsigned).type, "OverflowError");
    Raised as_float = convert_named("vertex_count", "2.0", to_unsigned);
    EXPECT_EQ(as_float.type, "TypeError");
    EXPECT_EQ(as_float.text.rfind("argument 'vertex_count': ", 0), 0u) << as_float.text;
    EXPECT_EQ(convert_named("n", "'3'", to_unsigned).type, "TypeError");
}

// to_text returns UTF-8 (é becomes C3 A9) and keeps an embedded NUL, giving a length of 3. A lone
// surrogate cannot be encoded and raises UnicodeEncodeError. to_bytes takes bytes and its
// subclasses but refuses bytearray and memoryview, and to_list takes a list but not a tuple.
TEST(Convert, TextBytesAndList) {
    EXPECT_EQ(to_text(eval("result = 'caf\\u00e9'").get()), "caf\xC3\xA9");
    EXPECT_EQ(to_text(eval("result = 'a\\x00b'").get()), std::string("a\0b", 3));
    Raised not_text = convert_named("ply_path", "b'x'", to_text);
    EXPECT_EQ(not_text.text,
              "argument 'ply_path': 'bytes' object cannot be converted to 'PyString'");
    EXPECT_EQ(convert_named("ply_path", "'\\ud800'", to_text).type, "UnicodeEncodeError");

    Ref bytes = eval("result = b'\\x01\\x02\\x03'");
    auto span = to_bytes(bytes.get());
    ASSERT_EQ(span.size(), 3u);
    EXPECT_EQ(span[2], std::byte{3});
    EXPECT_EQ(convert_named("vertex_data", "bytearray(b'x')", to_bytes).text,
              "argument 'vertex_data': 'bytearray' object cannot be converted to 'PyBytes'");
    EXPECT_EQ(convert_named("vertex_data", "memoryview(b'x')", to_bytes).type, "TypeError");
    EXPECT_EQ(
        convert_named("vertex_data", "class B(bytes): pass\nresult = B(b'xy')", to_bytes).type, "");

    EXPECT_EQ(convert_named("cells", "[1, 2]", to_list).type, "");
    EXPECT_EQ(convert_named("cells", "(1, 2)", to_list).text,
              "argument 'cells': 'tuple' object cannot be converted to 'PyList'");
}

// Adapts to_sequence with to_float_pair into a plain function that convert_named can take as its
// converter.
std::vector<std::pair<double, double>> to_pairs(PyObject* object) {
    return to_sequence(object, to_float_pair);
}

// The outer sequence may be a list or a tuple, and each item must be a tuple of exactly two
// numbers; True converts to 1.0. A str, an int, a dict and a generator are all refused as
// sequences. In the failing-__len__ case, __getitem__ still yields two items until IndexError, so
// the conversion succeeds with type "".
TEST(Convert, SequenceOfPairs) {
    Ref value = eval("result = [(1, 2.5), (3.0, True)]");
    auto pairs = to_pairs(value.get());
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1], std::make_pair(3.0, 1.0));
    EXPECT_EQ(to_pairs(eval("result = ((0, 0),)").get()).size(), 1u);
    EXPECT_EQ(to_pairs(eval("result = []").get()).size(), 0u);

    struct Case {
        const char* source;
        const char* type;
        const char* text;  // null: only the type is fixed
    } cases[] = {
        {"'ab'", "TypeError",
         "argument 'camera_positions': a 'str' cannot be converted to a sequence of items"},
        {"[(1, 2, 3)]", "ValueError", "expected tuple of length 2, but got tuple of length 3"},
        {"[[1, 2]]", "TypeError",
         "argument 'camera_positions': 'list' object cannot be converted to 'PyTuple'"},
        {"[(1, 'y')]", "TypeError", nullptr},
        {"5", "TypeError",
         "argument 'camera_positions': 'int' object cannot be converted to 'Sequence'"},
        {"{1: 2}", "TypeError",
         "argument 'camera_positions': 'dict' object cannot be converted to 'Sequence'"},
        {"(p for p in [(1, 2)])", "TypeError", nullptr},
        // an item's own failure passes unchanged
        {"class E:\n  def __float__(self): raise KeyError('k')\nresult = [(E(), 1)]", "KeyError",
         nullptr},
        // a failing iteration passes unchanged, a failing length is only a hint
        {"class S:\n  def __len__(self): raise ValueError('no len')\n"
         "  def __getitem__(self, i):\n    if i < 2: return (i, i)\n    raise IndexError\nresult = S()",
         "", nullptr},
        {"class S:\n  def __len__(self): return 1\n  def __getitem__(self, i): raise RuntimeError('boom')\n"
         "result = S()",
         "RuntimeError", "boom"},
    };
    // Cases with a null text fix only the exception type, because their wording comes from the
    // interpreter.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Raised r = convert_named("camera_positions", c.source, to_pairs);
        EXPECT_EQ(r.type, c.type);
        if (c.text) {
            EXPECT_EQ(r.text, c.text);
        }
    }
}

// A TypeError raised inside a converter is renamed with the argument prefix, yet its __cause__ is
// kept: here the KeyError chained by "raise ... from e". The second half shows that a subclass of
// TypeError passes through with its own type and text.
TEST(Convert, NamingRuleKeepsTheCause) {
    Raised r = convert_named("min_x",
                             "class F:\n  def __float__(self):\n"
                             "    try:\n      raise KeyError('inner')\n"
                             "    except KeyError as e:\n      raise TypeError('outer') from e\n"
                             "result = F()",
                             to_float);
    ASSERT_EQ(r.type, "TypeError");
    EXPECT_EQ(r.text, "argument 'min_x': outer");
    Ref cause = Ref::steal(PyException_GetCause(r.value.get()));
    ASSERT_TRUE(cause);
    EXPECT_EQ(type_name_of(cause.get()), "KeyError");

    // A subclass of TypeError is not renamed.
    Raised sub = convert_named("min_x",
                               "class T(TypeError): pass\nclass F:\n"
                               "  def __float__(self): raise T('mine')\nresult = F()",
                               to_float);
    EXPECT_EQ(sub.type, "T");
    EXPECT_EQ(sub.text, "mine");
}

// Each errno maps to the OSError subclass Python uses for it. ENOSPC has no subclass, so it stays
// plain OSError.
TEST(Errors, KindMapping) {
    struct Case {
        int os_errno;
        PyObject* type;
    } cases[] = {
        {ENOENT, PyExc_FileNotFoundError},        {EACCES, PyExc_PermissionError},
        {EPERM, PyExc_PermissionError},           {ECONNREFUSED, PyExc_ConnectionRefusedError},
        {ECONNRESET, PyExc_ConnectionResetError}, {ECONNABORTED, PyExc_ConnectionAbortedError},
        {EPIPE, PyExc_BrokenPipeError},           {EEXIST, PyExc_FileExistsError},
        {EAGAIN, PyExc_BlockingIOError},          {ENOTDIR, PyExc_NotADirectoryError},
        {EISDIR, PyExc_IsADirectoryError},        {ETIMEDOUT, PyExc_TimeoutError},
        {EINTR, PyExc_InterruptedError},          {ENOSPC, PyExc_OSError},
    };
    // The exception is built from a single text argument, so its errno attribute is None even
    // though the text carries the number, as in "(os error 2)" for ENOENT.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.os_errno);
        Raised r = raised_by([&] { throw IoError::from_errno(c.os_errno); });
        EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(r.value.get())), c.type);
        EXPECT_EQ(r.text, os_error_text(c.os_errno));
        // one text argument: no errno, no file name
        Ref errno_attr = Ref::steal(PyObject_GetAttrString(r.value.get(), "errno"));
        EXPECT_EQ(errno_attr.get(), Py_None);
    }
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    Raised eof = raised_by([] { throw IoError::unexpected_eof(); });
    EXPECT_EQ(eof.type, "OSError");
    EXPECT_EQ(eof.text, "failed to fill whole buffer");
}

// throw_python_error with no exception pending does not pass on nothing: it turns into a
// SystemError with Python's fetch wording.
TEST(Errors, PlainErrorsAndPending) {
    Raised value = raised_by([] { throw Error(ErrorType::ValueError, "bad value"); });
    EXPECT_EQ(value.type, "ValueError");
    EXPECT_EQ(value.text, "bad value");
    Raised os = raised_by(
        [] { throw Error(ErrorType::OSError, "No such file or directory (os error 2)"); });
    EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(os.value.get())), PyExc_OSError);
    Raised none = raised_by([] { throw_python_error(); });
    EXPECT_EQ(none.type, "SystemError");
    EXPECT_EQ(none.text, "attempted to fetch exception but none was set");
}

// Texts carry their length, so "before\0after"s reaches Python as all twelve characters instead of
// stopping at the NUL.
TEST(Errors, TextsAreCountedNotCutAtNul) {
    using namespace std::string_literals;
    Raised plain = raised_by([] { throw Error(ErrorType::ValueError, "before\0after"s); });
    EXPECT_EQ(plain.text, "before\0after"s);
    Raised pending = raised_by([] { throw PendingError(PyExc_TypeError, "a\0b"s); });
    EXPECT_EQ(pending.text, "a\0b"s);
    // A surrogate carried through as its three-byte form comes back as itself;
    // bytes that are no UTF-8 show as U+FFFD.
    Ref surrogate = text_object("x\xED\xA0\x80y");
    Ref expected = eval("result = 'x\\ud800y'");
    EXPECT_EQ(PyObject_RichCompareBool(surrogate.get(), expected.get(), Py_EQ), 1);
    Ref broken = text_object("x\xFFy");
    Ref replaced = eval("result = 'x\\ufffdy'");
    EXPECT_EQ(PyObject_RichCompareBool(broken.get(), replaced.get(), Py_EQ), 1);
    EXPECT_FALSE(PyErr_Occurred());
}

// display_exception builds "<type name>: <str>". An empty str still keeps the colon and trailing
// space, and several arguments show as their tuple. A failing __str__ shows a placeholder, a lone
// surrogate shows as three U+FFFD characters, and a nested class shows by its qualified name
// Outer.Inner.
TEST(Errors, DisplayOfExceptions) {
    EXPECT_EQ(display_exception(eval("result = KeyboardInterrupt()").get()), "KeyboardInterrupt: ");
    EXPECT_EQ(display_exception(eval("result = ValueError('x', 1)").get()), "ValueError: ('x', 1)");
    EXPECT_EQ(display_exception(eval("class E(Exception):\n  def __str__(self): raise ValueError\n"
                                     "result = E()")
                                    .get()),
              "E: <exception str() failed>");
    EXPECT_EQ(display_exception(eval("result = ValueError('a\\ud800b')").get()),
              "ValueError: a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(display_exception(eval("class Outer:\n  class Inner(Exception): pass\n"
                                     "result = Outer.Inner('q')")
                                    .get()),
              "Outer.Inner: q");
    // Each display must leave no exception set, even where __str__ raised.
    EXPECT_FALSE(PyErr_Occurred());
}

// When __str__ raises, display_object falls back to "<unprintable U object>" and leaves no error
// pending.
TEST(Errors, UnprintableObjects) {
    Ref object = eval("class U:\n  def __str__(self): raise ValueError('no')\nresult = U()");
    // The failure goes to the unraisable hook; silence it for the test.
    eval("import sys\nsys.unraisablehook = lambda u: None\nresult = None");
    EXPECT_EQ(display_object(object.get()), "<unprintable U object>");
    EXPECT_FALSE(PyErr_Occurred());
}

// Captures what is written to standard error while body runs.
template <typename Body>
std::string stderr_of(Body body) {
    // Swaps file descriptor 2 for a temporary file with dup/dup2 and restores it after the body
    // runs. Only output that reaches descriptor 2 while the body runs is captured; the file is
    // read back and then unlinked.
    char path[] = "/tmp/splat-stderr-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(2);
    dup2(fd, 2);
    body();
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

// The fault type derives directly from BaseException, not from Exception, so a handler for
// Exception does not catch it. The backtrace hint is expected in this test's first report, so the
// test relies on no fault having been raised earlier in the process.
TEST(Faults, BecomeTheFaultExceptionAfterAReport) {
    Raised r;
    std::string report =
        stderr_of([&] { r = raised_by([] { raise_fault("index out of range"); }); });
    EXPECT_EQ(r.text, "index out of range");
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(r.value.get()));
    EXPECT_EQ(type, fault_exception_type());
    EXPECT_TRUE(PyErr_GivenExceptionMatches(r.value.get(), PyExc_BaseException));
    EXPECT_FALSE(PyErr_GivenExceptionMatches(r.value.get(), PyExc_Exception));
    Ref bases = Ref::steal(PyObject_GetAttrString(type, "__bases__"));
    EXPECT_EQ(PyTuple_GetItem(bases.get(), 0), PyExc_BaseException);
    EXPECT_NE(report.find("thread 'main' ("), std::string::npos) << report;
    EXPECT_NE(report.find("native/"), std::string::npos) << report;
    EXPECT_NE(report.find("index out of range\n"), std::string::npos) << report;
    // The first fault of the process says how to get a backtrace; later ones do not.
    EXPECT_NE(report.find("TARNBECK_SPLAT_BACKTRACE=1"), std::string::npos) << report;

    // A fault without text, and a failed allocation, take the same road.
    std::string second = stderr_of([&] { r = raised_by([] { raise_fault_without_text(); }); });
    EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(r.value.get())), fault_exception_type());
    EXPECT_EQ(r.text, "a fault arose in native code");
    EXPECT_EQ(second.find("TARNBECK_SPLAT_BACKTRACE"), std::string::npos) << "hint only once";
    // std::bad_alloc is not passed on as MemoryError: the guard turns it into the fault type with
    // its own text and report.
    std::string third = stderr_of([&] { r = raised_by([] { throw std::bad_alloc(); }); });
    EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(r.value.get())), fault_exception_type());
    EXPECT_EQ(r.text, "memory allocation failed");
    EXPECT_NE(third.find("memory allocation failed"), std::string::npos);
    EXPECT_EQ(fault_exception_type(), fault_exception_type());
    // 2^40 * 2^40 = 2^80 does not fit in 64 bits, so checked_mul raises a fault instead of
    // wrapping around.
    std::string overflow =
        stderr_of([&] { r = raised_by([] { checked_mul(1ull << 40, 1ull << 40); }); });
    EXPECT_NE(overflow.find("attempt to multiply with overflow"), std::string::npos);
    EXPECT_EQ(r.text, "attempt to multiply with overflow");
}

// Shared borrows stack, so two can be held at once, and an exclusive one is refused while any
// shared one is held. Once both are released, the exclusive one is taken, and a shared one is then
// refused with the other text. The test ends with every borrow released.
TEST(Classes, BorrowRefusals) {
    BorrowState state;
    state.take_shared();
    state.take_shared();
    Raised exclusive = raised_by([&] { state.take_exclusive(); });
    EXPECT_EQ(exclusive.type, "RuntimeError");
    EXPECT_EQ(exclusive.text, "Already borrowed");
    state.release_shared();
    state.release_shared();
    state.take_exclusive();
    Raised shared = raised_by([&] { state.take_shared(); });
    EXPECT_EQ(shared.type, "RuntimeError");
    EXPECT_EQ(shared.text, "Already mutably borrowed");
    state.release_exclusive();
    state.take_shared();
    state.release_shared();
}

// A small class with two floats, used to exercise ClassSpec, the borrow rules and property setters
// outside the module's real types.
struct Pair {
    double a = 0;
    double b = 0;
};

const Params pair_params{"Pair", "__new__", {"a", "b"}};

// Each slot is converted under its own parameter name, so a bad value reports, for example,
// "argument 'b': ...".
Pair construct_pair(PyObject* args, PyObject* kwargs) {
    auto [a, b] = bind_n<2>(pair_params, args, kwargs);
    return Pair{convert_arg("a", a, to_float), convert_arg("b", b, to_float)};
}

// The docstring's "--" line follows Python's text-signature convention, so "Pair(a, b)" serves as
// the signature. Only "a" is given a getter and a setter; b is reachable only from C++.
const ClassSpec<Pair>& pair_spec() {
    static const ClassSpec<Pair> spec{"Pair",
                                      "Pair(a, b)\n--\n\n",
                                      &construct_pair,
                                      {{"a", &get_float<Pair, &Pair::a>,
                                        &set_float<Pair, &Pair::a>}},
                                      {}};
    return spec;
}

// type_object returns the same type object on every call. Inside the block, a held SharedBorrow
// makes the setter fail with "Already borrowed", while copy_instance still works because shared
// borrows stack. Once the block ends, the same assignment succeeds.
TEST(Classes, InstanceParameters) {
    PyTypeObject* type = type_object(pair_spec());
    EXPECT_EQ(type, type_object(pair_spec())) << "the type cell is filled once";
    Ref args = Ref::steal(Py_BuildValue("(dd)", 1.5, 2.5));
    Ref pair = Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(type), args.get(), nullptr));
    ASSERT_TRUE(pair);

    {
        SharedBorrow<Pair> held = borrow_instance<Pair>(pair.get(), type, "Pair");
        EXPECT_EQ(held.value().b, 2.5);
        // While a shared borrow is held, a setter is refused.
        Ref value = Ref::steal(PyFloat_FromDouble(9));
        EXPECT_EQ(PyObject_SetAttrString(pair.get(), "a", value.get()), -1);
        PythonError error = PythonError::fetch();
        EXPECT_EQ(display_exception(error.value()), "RuntimeError: Already borrowed");
        EXPECT_EQ(copy_instance<Pair>(pair.get(), type, "Pair").a, 1.5) << "shared borrows stack";
    }
    Ref value = Ref::steal(PyFloat_FromDouble(9));
    EXPECT_EQ(PyObject_SetAttrString(pair.get(), "a", value.get()), 0);
    EXPECT_EQ(copy_instance<Pair>(pair.get(), type, "Pair").a, 9.0);

    Raised wrong = convert_named("config", "3",
                                 [&](PyObject* o) { return copy_instance<Pair>(o, type, "Pair"); });
    EXPECT_EQ(wrong.text, "argument 'config': 'int' object cannot be converted to 'Pair'");

    // An exclusive borrow is taken by hand to show that borrow_instance is refused while one is
    // held. It is released before the test ends.
    instance_of<Pair>(pair.get())->borrow.take_exclusive();
    Raised mutably = raised_by([&] { borrow_instance<Pair>(pair.get(), type, "Pair"); });
    EXPECT_EQ(mutably.type, "RuntimeError");
    EXPECT_EQ(mutably.text, "Already mutably borrowed");
    instance_of<Pair>(pair.get())->borrow.release_exclusive();
}

// The interpreter's SIGINT handler only marks the signal as pending; check_signals runs it and
// raises KeyboardInterrupt, whose str is empty. The second check finds nothing, because the first
// one handled the signal.
TEST(Signals, PendingInterruptIsRaised) {
    std::raise(SIGINT);
    Raised r = raised_by([] { check_signals(); });
    EXPECT_EQ(r.type, "KeyboardInterrupt");
    EXPECT_EQ(display_exception(r.value.get()), "KeyboardInterrupt: ");
    Raised quiet = raised_by([] { check_signals(); });
    EXPECT_EQ(quiet.type, "");
}

// A handler installed with the signal module runs inside check_signals, and its exception comes
// out unchanged in both type and text.
TEST(Signals, HandlersRunAndTheirErrorsPropagate) {
    eval(
        "import signal\n"
        "def handler(signum, frame): raise ValueError('from handler')\n"
        "signal.signal(signal.SIGUSR1, handler)\nresult = None");
    std::raise(SIGUSR1);
    Raised r = raised_by([] { check_signals(); });
    EXPECT_EQ(r.type, "ValueError");
    EXPECT_EQ(r.text, "from handler");
}

}  // namespace

// AddGlobalTestEnvironment takes ownership of the Interpreter, which is set up before any test
// runs.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Interpreter);
    return RUN_ALL_TESTS();
}
