// Config and Patch under borrows held by native code, inside an embedded
// interpreter. From Python a borrow of these objects is never held while
// Python code runs, except for split_ply's shared borrow of its Config
// during a signal handler; these tests hold the borrows themselves.
#include <Python.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "binding/classes.hpp"
#include "binding/errors.hpp"
#include "json/records.hpp"

namespace splat::binding {
// Declared here so the tests can create Config and Patch objects by calling their type objects.
PyTypeObject* config_type();
PyTypeObject* patch_type();
}  // namespace splat::binding

using namespace splat;
using namespace splat::binding;

namespace {

// Starts one interpreter for the whole program and finalizes it after all tests. The 0 argument
// skips installing the interpreter's signal handlers.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override { Py_InitializeEx(0); }
    void TearDown() override { Py_FinalizeEx(); }
};

// A type object is a PyObject, so calling it constructs an instance.
PyObject* as_object(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

// On failure, the pending exception is printed and an empty Ref is returned, which the callers'
// ASSERT_TRUE checks catch.
Ref make(PyTypeObject* type, const char* argument) {
    Ref made = Ref::steal(PyObject_CallFunction(as_object(type), "s", argument));
    if (!made) PyErr_Print();
    return made;
}

// "Type: text" of the exception that the interpreter call left pending, or
// "" when it succeeded.
std::string outcome(PyObject* result) {
    if (result != nullptr) {
        Py_DECREF(result);
        return "";
    }
    PythonError error = PythonError::fetch();
    return display_exception(error.value());
}
// Setters return 0 on success and -1 with an exception pending, so a nonzero status takes the
// null-result branch.
std::string outcome(int status) {
    if (status == 0) return "";
    return outcome(static_cast<PyObject*>(nullptr));
}

std::string to_json_of(PyObject* config) {
    Ref text = Ref::steal(PyObject_CallMethod(config, "to_json", nullptr));
    if (!text) return outcome(nullptr);
    std::string out;
    str_lossy(text.get(), out);
    return out;
}

// Returns -1 when patches cannot be read, for example under an exclusive borrow, so that case is
// never taken for a count.
Py_ssize_t patch_count(PyObject* config) {
    Ref patches = Ref::steal(PyObject_GetAttrString(config, "patches"));
    return patches ? PyList_Size(patches.get()) : -1;
}

TEST(ConfigBorrows, SharedBorrowRefusesChangesAndAllowsReads) {
    Ref config = make(config_type(), "cloud.ply");
    Ref patch = make(patch_type(), "a.bin");
    ASSERT_TRUE(config && patch);
    const std::string before = to_json_of(config.get());
    {
        // What split_ply holds for the whole of its call.
        SharedBorrow<json::ConfigRecord> held =
            borrow_instance<json::ConfigRecord>(config.get(), config_type(), "Config");

        Ref five = Ref::steal(PyFloat_FromDouble(5));
        EXPECT_EQ(outcome(PyObject_SetAttrString(config.get(), "min_z", five.get())),
                  "RuntimeError: Already borrowed");
        Ref name = Ref::steal(PyUnicode_FromString("other.ply"));
        EXPECT_EQ(outcome(PyObject_SetAttrString(config.get(), "input_file", name.get())),
                  "RuntimeError: Already borrowed");
        Ref empty = Ref::steal(PyList_New(0));
        EXPECT_EQ(outcome(PyObject_SetAttrString(config.get(), "patches", empty.get())),
                  "RuntimeError: Already borrowed");
        EXPECT_EQ(outcome(PyObject_CallMethod(config.get(), "add_patch", "O", patch.get())),
                  "RuntimeError: Already borrowed");
        // The Config is borrowed before its argument is converted.
        EXPECT_EQ(outcome(PyObject_CallMethod(config.get(), "add_patch", "i", 3)),
                  "RuntimeError: Already borrowed");

        // Reads stack with the held borrow.
        Ref min_z = Ref::steal(PyObject_GetAttrString(config.get(), "min_z"));
        ASSERT_TRUE(min_z);
        // A fresh Config's min_z reads as infinite, and the read still works while the shared
        // borrow is held.
        EXPECT_TRUE(std::isinf(PyFloat_AsDouble(min_z.get())));
        EXPECT_EQ(to_json_of(config.get()), before);
        EXPECT_EQ(patch_count(config.get()), 0);
        EXPECT_EQ(held.value().input_file, "cloud.ply");
    }
    EXPECT_EQ(to_json_of(config.get()), before) << "refused changes leave the Config as it was";
    // The same call that was refused now succeeds, showing that held's borrow ended with its
    // scope.
    EXPECT_EQ(outcome(PyObject_CallMethod(config.get(), "add_patch", "O", patch.get())), "");
    EXPECT_EQ(patch_count(config.get()), 1);
}

TEST(ConfigBorrows, ExclusiveBorrowRefusesReads) {
    Ref config = make(config_type(), "cloud.ply");
    ASSERT_TRUE(config);
    BorrowState& state = instance_of<json::ConfigRecord>(config.get())->borrow;
    state.take_exclusive();
    // Reads fail with "Already mutably borrowed", while the write at 842 reports "Already
    // borrowed", so the message follows the kind of access that was attempted.
    EXPECT_EQ(outcome(PyObject_GetAttrString(config.get(), "sample_percentage")),
              "RuntimeError: Already mutably borrowed");
    EXPECT_EQ(outcome(PyObject_GetAttrString(config.get(), "patches")),
              "RuntimeError: Already mutably borrowed");
    EXPECT_EQ(to_json_of(config.get()), "RuntimeError: Already mutably borrowed");
    Ref ten = Ref::steal(PyFloat_FromDouble(10));
    EXPECT_EQ(outcome(PyObject_SetAttrString(config.get(), "max_z", ten.get())),
              "RuntimeError: Already borrowed");
    state.release_exclusive();
    EXPECT_EQ(outcome(PyObject_GetAttrString(config.get(), "patches")), "");
}

TEST(PatchBorrows, CopiesTakeASharedBorrowOfThePatch) {
    Ref config = make(config_type(), "cloud.ply");
    Ref patch = make(patch_type(), "a.bin");
    ASSERT_TRUE(config && patch);
    BorrowState& state = instance_of<json::PatchRecord>(patch.get())->borrow;

    // An exclusive borrow of the patch blocks copying it into the Config, both through add_patch
    // and through assigning a list that holds it.
    state.take_exclusive();
    EXPECT_EQ(outcome(PyObject_CallMethod(config.get(), "add_patch", "O", patch.get())),
              "RuntimeError: Already mutably borrowed");
    Ref list = Ref::steal(Py_BuildValue("[O]", patch.get()));
    // Not a TypeError, so it passes the naming rule unchanged.
    EXPECT_EQ(outcome(PyObject_SetAttrString(config.get(), "patches", list.get())),
              "RuntimeError: Already mutably borrowed");
    EXPECT_EQ(outcome(PyObject_GetAttrString(patch.get(), "output_file")),
              "RuntimeError: Already mutably borrowed");
    state.release_exclusive();
    EXPECT_EQ(patch_count(config.get()), 0) << "a refused copy changes nothing";

    // A shared borrow of the patch refuses writes to the patch but lets copies through, since
    // copying only reads it.
    state.take_shared();
    Ref one = Ref::steal(PyFloat_FromDouble(1));
    EXPECT_EQ(outcome(PyObject_SetAttrString(patch.get(), "min_x", one.get())),
              "RuntimeError: Already borrowed");
    EXPECT_EQ(outcome(PyObject_CallMethod(config.get(), "add_patch", "O", patch.get())), "");
    EXPECT_EQ(outcome(PyObject_SetAttrString(config.get(), "patches", list.get())), "");
    state.release_shared();
    // The count is 1, not 2: add_patch appended one patch, then assigning [patch] replaced the
    // whole list.
    EXPECT_EQ(patch_count(config.get()), 1);
    EXPECT_EQ(outcome(PyObject_SetAttrString(patch.get(), "min_x", one.get())), "");
}

}  // namespace

// The environment must be registered before RUN_ALL_TESTS. GoogleTest takes ownership of the
// pointer.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Interpreter);
    return RUN_ALL_TESTS();
}
