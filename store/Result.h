#pragma once
// The error style of the layers above the device library: an operation that
// can fail for expected reasons returns a Result, which holds either its value
// or a Failure (the library's error code and a text saying what failed).
// Exceptions stay inside a layer; they do not reach its callers.
#include <string>
#include <utility>
#include <variant>

#include "Kelmarion2/common/qError.h"

struct Failure {
    qErr code = qErrIO;
    std::string message;
};

template <class T>
class Result {
public:
    Result(T value) : state(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { return std::get<0>(state); }
    const T& value() const { return std::get<0>(state); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Only for a Result that is not ok().
    const Failure& failure() const { return std::get<1>(state); }

private:
    std::variant<T, Failure> state;
};
