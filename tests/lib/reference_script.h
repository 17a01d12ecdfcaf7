// Reruns a Python reference script of tests/data into a private folder and
// hands back what it wrote, so a test can compare it with the checked-in
// output. Tests skip where python3 is missing.
#ifndef TESTS_LIB_REFERENCE_SCRIPT_H
#define TESTS_LIB_REFERENCE_SCRIPT_H

#include "file_bytes.h"

#include <stdlib.h>

#include <string>

inline bool PythonAvailable() { return system("command -v python3 >/dev/null 2>&1") == 0; }

// script: a path; the script takes its output file as its one argument.
// False when it did not run to the end.
inline bool RunReferenceScript(const std::string& script, std::string* output)
{
    char pattern[] = "/tmp/vexo-reference-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return false;
    const std::string folder = pattern;
    const std::string command =
        "timeout 60 python3 '" + script + "' '" + folder + "/output.txt'";
    const bool ran = system(command.c_str()) == 0;
    if (ran)
        *output = ReadBytes(folder + "/output.txt");
    return system(("rm -rf '" + folder + "'").c_str()) == 0 && ran;
}

#endif
