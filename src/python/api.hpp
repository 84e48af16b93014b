// The binding layer: what a file under python/bindings/ uses to declare module
// functions and classes. See python/README.md for the guide.
//   convert.hpp  argument kinds and their converters
//   results.hpp  what an entry body may return, and its conversion
//   entries.hpp  Function{...} and Class<T>{...} and the stubs behind them
#pragma once
#include "python/entries.hpp"
