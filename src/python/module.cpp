// Module initialisation (placeholder until the frame lands).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "davure_dizize_native", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_davure_dizize_native() { return PyModuleDef_Init(&module_def); }
