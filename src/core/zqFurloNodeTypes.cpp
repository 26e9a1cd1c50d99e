/*
 * Holds the built-in table of node types, with one constant row per type name, and finds a row by
 * name with a linear scan. Each row carries the graph type code, the input count limits, the
 * output flag, a bit set of accepted object kinds and the input labels. accepts and inputName
 * answer from a single row. nodeTypeInfo hands out a pointer into the static table, so a row it
 * returns stays valid for the whole program.
 */
#include "zqFurloNodeTypes.h"

#include "GeoObject.h"

#include <cstring>

namespace {

// A zero set means the row accepts every kind; accepts tests for it before looking at any bit.
constexpr unsigned any = 0;
// Builds a bit set by or-ing 1 << kind for each listed kind, so each kind sets one bit. Each kind
// must lie in 0..31 for the shift to be defined.
constexpr unsigned kinds(std::initializer_list<int> list)
{
    unsigned bits = 0;
    for (int kind : list)
        bits |= 1u << kind;
    return bits;
}

using namespace QZ;

// Single-kind sets shared by the rows below.
const unsigned mesh = kinds({KindMesh});
const unsigned particles = kinds({KindParticles});
const unsigned fibres = kinds({KindFibres});

// The graph column uses the codes 2, 3 and 4. The names are unique, so the first match that
// nodeTypeInfo returns is each name's only row. The merge row is numbered, so its two name columns
// are never read.
const zqFurloNodeTypeInfo nodeTypes[] = {
    // type           graph  min max creates  kinds                                       input 0               input 1               numbered
    {"import",        2,     0,  0,  true,    any,                                        "Input",              "",                   false},
    {"reference",     2,     0,  0,  true,    any,                                        "Input",              "",                   false},
    {"grow",          3,     1,  2,  true,    particles,                                  "Source Points",      "",                   false},
    {"scatter",       3,     1,  2,  true,    mesh,                                       "Input",              "",                   false},
    {"instance",      3,     2,  2,  true,    kinds({KindMesh, KindParticles, KindFibres}), "Input 0",          "Input 1",            false},
    {"convert",       4,     1,  2,  true,    any,                                        "To Convert",         "Reference Geometry", false},
    {"comb",          4,     2,  2,  false,   fibres,                                     "Input",              "",                   false},
    {"blend",         4,     2,  2,  false,   fibres,                                     "Input",              "",                   false},
    {"guide",         4,     2,  2,  false,   fibres,                                     "Input",              "",                   false},
    {"clumping",      4,     2,  2,  false,   fibres,                                     "Input",              "Clump Sources",      false},
    {"width",         4,     1,  2,  false,   fibres,                                     "Input",              "",                   false},
    {"attribute",     4,     1,  2,  false,   kinds({KindParticles, KindFibres, KindFeather}), "Input",         "",                   false},
    {"group",         4,     1,  2,  false,   any,                                        "Input",              "",                   false},
    {"merge",         4,     1,  2,  false,   any,                                        "Input 0",            "Input 1",            true},
    {"curl",          4,     1,  1,  false,   fibres,                                     "Input",              "",                   false},
    {"bend",          4,     1,  1,  false,   fibres,                                     "Input",              "",                   false},
    {"scraggle",      4,     1,  1,  false,   fibres,                                     "Input",              "",                   false},
    {"shader",        4,     1,  1,  false,   fibres,                                     "Input",              "",                   false},
    {"direction",     4,     1,  1,  false,   fibres,                                     "Input",              "",                   false},
    {"motion",        4,     1,  1,  false,   fibres,                                     "Input",              "",                   false},
    {"texture",       4,     1,  1,  false,   kinds({KindMesh, KindParticles, KindFibres}), "Input",            "",                   false},
    {"transform",     4,     1,  1,  false,   any,                                        "Input 0",            "",                   false},
    {"displacement",  4,     1,  1,  false,   kinds({KindParticles, KindFibres}),         "Input 0",            "",                   false},
};

} // namespace

bool zqFurloNodeTypeInfo::accepts(int kind) const
{
    // The zero set returns before the range check, so even a kind outside 0..31 is accepted by a
    // row such as group.
    if (acceptedKinds == any)
        return true;
    // Kinds outside 0..31 are rejected before the shift, which is only defined in that range. For
    // the scatter row (mesh only), a particles kind finds its bit clear and returns false.
    return kind >= 0 && kind < 32 && (acceptedKinds & (1u << kind)) != 0;
}

std::string zqFurloNodeTypeInfo::inputName(int index) const
{
    // Numbered rows ignore both name columns, so merge's index 3 gives "Input 3".
    if (numberedInputs)
        return "Input " + std::to_string(index);
    if (index == 0)
        return inputName0;
    // Any index other than 0 or 1, negative ones included, gets an empty label.
    return index == 1 ? inputName1 : "";
}

const zqFurloNodeTypeInfo* nodeTypeInfo(const std::string& typeName)
{
    // Compares the std::string with each row's C string. It returns the address of the static row,
    // or null for a name the table lacks, such as "base".
    for (const zqFurloNodeTypeInfo& info : nodeTypes)
        if (typeName == info.typeName)
            return &info;
    return nullptr;
}
