// Writes the sample fur cache that `make demo` turns into a point cloud.
#include "DemoCache.h"
#include "FurCacheWriter.h"

#include <iostream>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "usage: furlo-democache output.fur" << std::endl;
        return 2;
    }
    return QZ::writeFurCache(*furlo::makeDemoCache(), argv[1]) ? 0 : 1;
}
