#pragma once

// How many threads of this process have a name beginning with `prefix` (Linux: the names in
// /proc/self/task/*/comm). Any thread may call it.

#include <dirent.h>

#include <fstream>
#include <string>

namespace tvtest
{
inline int threadsNamed (const std::string& prefix)
{
    int n = 0;
    if (DIR* dir = opendir ("/proc/self/task"))
    {
        while (const dirent* entry = readdir (dir))
        {
            std::ifstream comm (std::string ("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (entry->d_name[0] != '.' && std::getline (comm, name) && name.rfind (prefix, 0) == 0)
                ++n;
        }
        closedir (dir);
    }
    return n;
}
} // namespace tvtest
