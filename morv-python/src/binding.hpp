#pragma once
// The binding layer every class of _morv is written with, one concern per file: errors and the rule that
// no C++ exception reaches CPython (error.hpp), lock release (lock_release.hpp), the borrow flag
// (borrow.hpp), argument conversion (arguments.hpp), result conversion (results.hpp), docstring parsing
// (docstrings.hpp), heap types (heap_types.hpp), value objects (value_objects.hpp) and the method template
// (method_template.hpp) that turns each class file into a table of its methods and the library calls they
// make.

#include "arguments.hpp"
#include "borrow.hpp"
#include "docstrings.hpp"
#include "error.hpp"
#include "heap_types.hpp"
#include "lock_release.hpp"
#include "method_template.hpp"
#include "results.hpp"
#include "value_objects.hpp"
