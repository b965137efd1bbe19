// The module's classes: instances that hold a plain C++ value beside a borrow
// counter, type objects built from type specs, and the generic slots
// (constructor, deallocation, getters, setters, attribute guard).
//
// A class is described once by a ClassSpec<T>: its name, the constructor
// that turns bound arguments into a value, its properties and its methods.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding/errors.hpp"
#include "binding/params.hpp"
#include "common/error.hpp"

namespace splat::binding {

// The borrow counter: 0 free, n > 0 shared borrows, all bits set one
// exclusive borrow.
class BorrowState {
public:
    static constexpr std::uintptr_t exclusive = ~std::uintptr_t{0};

    void take_shared() {
        std::uintptr_t seen = count_.load(std::memory_order_relaxed);
        do {
            if (seen == exclusive)
                throw PendingError(PyExc_RuntimeError, "Already mutably borrowed");
        } while (!count_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
    }
    void release_shared() noexcept { count_.fetch_sub(1, std::memory_order_release); }
    void take_exclusive() {
        std::uintptr_t expected = 0;
        if (!count_.compare_exchange_strong(expected, exclusive, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            throw PendingError(PyExc_RuntimeError, "Already borrowed");
    }
    void release_exclusive() noexcept { count_.store(0, std::memory_order_release); }

private:
    std::atomic<std::uintptr_t> count_{0};
};

// Set in an instance once its value has been built by the constructor. PyPy
// can make objects of a class without calling its constructor (object.__new__
// there accepts any class): their value was never built, and they carry
// whatever the allocation held, which is not this mark.
inline constexpr std::uint64_t built_mark = 0x7370'6c61'7442'6f78ULL;

template <typename T>
struct Instance {
    PyObject_HEAD T value;
    BorrowState borrow;
    std::uint64_t built;
};

template <typename T>
Instance<T>* instance_of(PyObject* object) noexcept {
    return reinterpret_cast<Instance<T>*>(object);
}

namespace detail {
template <typename T>
struct ClassSlots;

// Refuses an object that is not an instance of exactly the class with a
// value built by its constructor (only PyPy lets such objects reach a method
// or property: instances of a subclass that got past the subclass guard, or
// objects made by object.__new__).
void throw_not_built(PyObject* object, const char* class_name);
}  // namespace detail

template <typename T>
Instance<T>* checked_instance(PyObject* object) {
    auto* type = detail::ClassSlots<T>::type;
    if (type == nullptr || Py_TYPE(object) != type || instance_of<T>(object)->built != built_mark)
        detail::throw_not_built(object, detail::ClassSlots<T>::spec->name);
    return instance_of<T>(object);
}

// A shared borrow of an instance for the scope of the guard.
template <typename T>
class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* object) : instance_(checked_instance<T>(object)) {
        instance_->borrow.take_shared();
    }
    SharedBorrow(SharedBorrow&& other) noexcept
        : instance_(std::exchange(other.instance_, nullptr)) {}
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    SharedBorrow& operator=(SharedBorrow&&) = delete;
    ~SharedBorrow() {
        if (instance_ != nullptr) instance_->borrow.release_shared();
    }
    const T& value() const noexcept { return instance_->value; }

private:
    Instance<T>* instance_;
};

// The exclusive borrow of an instance for the scope of the guard.
template <typename T>
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* object) : instance_(checked_instance<T>(object)) {
        instance_->borrow.take_exclusive();
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() { instance_->borrow.release_exclusive(); }
    T& value() const noexcept { return instance_->value; }

private:
    Instance<T>* instance_;
};

// A property: a getter run under a shared borrow and, unless read-only, a
// setter that converts the new value and stores it under the exclusive
// borrow.
template <typename T>
struct PropertySpec {
    const char* name;
    PyObject* (*get)(const T& value);
    void (*set)(PyObject* self, PyObject* new_value, const char* name);  // null: read-only
};

// A method. `call` receives the instance and the (tuple, dict) arguments, or
// for a static or class method the type object.
struct MethodSpec {
    const char* name;
    PyCFunction call;  // PyCFunctionWithKeywords cast, or a no-argument method
    int flags;         // METH_VARARGS | METH_KEYWORDS, METH_NOARGS, plus METH_STATIC / METH_CLASS
    const char* doc;   // "name($self, a)\n--\n\n"
};

// What a class needs to be built. The doc is "Name(args)\n--\n\n".
template <typename T>
struct ClassSpec {
    const char* name;  // bare name
    const char* doc;
    // The constructor: binds and converts the arguments and returns the value.
    T (*construct)(PyObject* args, PyObject* kwargs);
    std::vector<PropertySpec<T>> properties;
    std::vector<MethodSpec> methods;
};

// Creates a new instance of a class holding value.
template <typename T>
PyObject* new_instance(PyTypeObject* type, T value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = check(alloc(type, 0));
    new (&instance_of<T>(object)->value) T(std::move(value));
    new (&instance_of<T>(object)->borrow) BorrowState();
    instance_of<T>(object)->built = built_mark;
    return object;
}

// Conversion of a parameter that takes an instance of one of the classes
// (which cannot be subclassed, so exactly that type): a shared borrow held
// for as long as the guard lives.
template <typename T>
SharedBorrow<T> borrow_instance(PyObject* object, PyTypeObject* type, const char* class_name) {
    if (Py_TYPE(object) != type) throw_conversion_error(object, class_name);
    return SharedBorrow<T>(object);
}

// The same, copying the value out and releasing the borrow at once.
template <typename T>
T copy_instance(PyObject* object, PyTypeObject* type, const char* class_name) {
    return borrow_instance<T>(object, type, class_name).value();
}

// Raises the interpreter-style AttributeError for an attribute the class
// does not define.
[[noreturn]] void throw_no_attribute(PyObject* self, PyObject* name);

namespace detail {

// Builds the heap type; throws the RuntimeError "An error occurred while
// initializing class {name}" with the underlying error as its cause.
PyTypeObject* build_type(const char* name, const char* doc, size_t basic_size,
                         std::vector<PyType_Slot>& slots);

// True when the attribute name is one of the given names.
bool name_in(PyObject* name, const std::vector<const char*>& names);

// Refuses a type handed to a constructor that is not the class itself, in
// the interpreter's words: "X.__new__(Y): Y is not a subtype of X". PyPy does
// not check this before calling the constructor, and an instance of any
// other type (a subclass included) would be built with the wrong layout.
void check_constructed_type(PyTypeObject* given, PyTypeObject* own, const char* name);

// The attribute assignments the class does not define, refused as the
// interpreter refuses them for an object without __dict__.
int refuse_assignment(PyObject* self, PyObject* name, PyObject* value);

#ifdef PYPY_VERSION
// Refuses pickling and copying as CPython does for these classes; PyPy would
// rebuild the object through object.__new__ and lose its value.
PyObject* refuse_reduce(const char* name, PyObject* args);
#endif

template <typename T>
struct ClassSlots {
    static inline const ClassSpec<T>* spec = nullptr;
    static inline PyTypeObject* type = nullptr;
    static inline std::vector<PyGetSetDef> getset;
    static inline std::vector<PyMethodDef> methods;
    static inline std::vector<const char*> property_names;
    static inline std::vector<const char*> method_names;

    static PyObject* tp_new(PyTypeObject* given, PyObject* args, PyObject* kwargs) {
        return guard([&] {
            check_constructed_type(given, type, spec->name);
            return new_instance<T>(type, spec->construct(args, kwargs));
        });
    }

    static void tp_dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        // Only a value that the constructor built is destroyed.
        if (type == ClassSlots::type && instance_of<T>(self)->built == built_mark) {
            instance_of<T>(self)->value.~T();
            instance_of<T>(self)->built = 0;
        }
        auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        free_slot(self);
        Py_DECREF(reinterpret_cast<PyObject*>(type));
    }

    static PyObject* getter(PyObject* self, void* closure) {
        return guard([&] {
            const auto* property = static_cast<const PropertySpec<T>*>(closure);
            SharedBorrow<T> borrow(self);
            return property->get(borrow.value());
        });
    }

    static int setter(PyObject* self, PyObject* value, void* closure) {
        return guard_int([&] {
            const auto* property = static_cast<const PropertySpec<T>*>(closure);
            if (value == nullptr) throw Error(ErrorType::AttributeError, "can't delete attribute");
            property->set(self, value, property->name);
            return 0;
        });
    }

    // Only the class's own properties can be assigned; everything else is
    // refused as the interpreter refuses it for an object without __dict__.
    static int tp_setattro(PyObject* self, PyObject* name, PyObject* value) {
        return guard_int([&] {
            if (name_in(name, property_names))
                return check(PyObject_GenericSetAttr(self, name, value));
            return refuse_assignment(self, name, value);
        });
    }

#ifdef PYPY_VERSION
    static PyObject* init_subclass(PyObject*, PyObject*, PyObject*) {
        PyErr_Format(PyExc_TypeError, "type '%s' is not an acceptable base type", spec->name);
        return nullptr;
    }

    static PyObject* reduce_ex(PyObject*, PyObject* args) {
        return guard([&] { return refuse_reduce(spec->name, args); });
    }
#endif
};

}  // namespace detail

// Returns the class's type object, building it on first use (the type cell).
template <typename T>
PyTypeObject* type_object(const ClassSpec<T>& spec) {
    static PyTypeObject* cell = nullptr;
    if (cell != nullptr) return cell;
    using Slots = detail::ClassSlots<T>;
    Slots::spec = &spec;
    Slots::getset.clear();
    Slots::property_names.clear();
    for (const PropertySpec<T>& property : spec.properties) {
        Slots::getset.push_back(
            PyGetSetDef{property.name, &Slots::getter, property.set ? &Slots::setter : nullptr,
                        nullptr, const_cast<void*>(static_cast<const void*>(&property))});
        Slots::property_names.push_back(property.name);
    }
    Slots::getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    Slots::methods.clear();
    for (const MethodSpec& method : spec.methods)
        Slots::methods.push_back(PyMethodDef{method.name, method.call, method.flags, method.doc});
#ifdef PYPY_VERSION
    // PyPy accepts a type without the base-type flag as a base; refuse there.
    Slots::methods.push_back(PyMethodDef{"__init_subclass__",
                                         reinterpret_cast<PyCFunction>(
                                             reinterpret_cast<void (*)()>(&Slots::init_subclass)),
                                         METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr});
    Slots::methods.push_back(
        PyMethodDef{"__reduce_ex__", &Slots::reduce_ex, METH_VARARGS, nullptr});
#endif
    Slots::methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});

    std::vector<PyType_Slot> slots = {
        {Py_tp_new, reinterpret_cast<void*>(&Slots::tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&Slots::tp_dealloc)},
        {Py_tp_setattro, reinterpret_cast<void*>(&Slots::tp_setattro)},
        {Py_tp_getset, Slots::getset.data()},
        {Py_tp_methods, Slots::methods.data()},
    };
    cell = detail::build_type(spec.name, spec.doc, sizeof(Instance<T>), slots);
    Slots::type = cell;
    return cell;
}

// Helpers for common property kinds.
template <typename T, double T::*Field>
PyObject* get_float(const T& value) {
    return check(PyFloat_FromDouble(value.*Field));
}

template <typename T, double T::*Field>
void set_float(PyObject* self, PyObject* new_value, const char* name) {
    double converted = convert_arg(name, new_value, to_float);
    ExclusiveBorrow<T> borrow(self);
    borrow.value().*Field = converted;
}

// Casts a (self, args, kwargs) function for a method table.
template <typename F>
PyCFunction as_method(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace splat::binding
