// dravolin-import-reader: reads one character file through Assimp for the host's importer, in a
// process of its own (see sim/host/assimp_import.h).
#include "sim/host/assimp_import.h"

int main(int argc, char** argv) {
    sim::RunAssimpReader(argc, argv);
}
