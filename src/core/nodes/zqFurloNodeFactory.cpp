/*
 * Turns a type name into a new node of one of four built-in types. It scans a static table of name
 * and creator pairs in order, and an unknown name gives an empty pointer.
 */
#include "zqFurloNodeFactory.h"

#include "zqFurloGrow.h"
#include "zqFurloImport.h"
#include "zqFurloScatter.h"
#include "zqFurloWidth.h"

#include <boost/make_shared.hpp>


namespace {

// Creator stored in each table row: it makes a new Node held by a shared pointer.
template <typename Node>
zqFurloNode::Ptr make()
{
    return boost::make_shared<Node>();
}

struct BuiltinType
{
    const char* typeName;
    zqFurloNode::Ptr (*create)();
};

// One line per node type.
const BuiltinType builtinTypes[] = {
    {"import", make<zqFurloImport>},
    {"scatter", make<zqFurloScatter>},
    {"grow", make<zqFurloGrow>},
    {"width", make<zqFurloWidth>},
};

} // namespace

zqFurloNode::Ptr createBuiltinNode(const std::string& typeName)
{
    // The first row whose name matches wins. Rows with a null creator are passed over.
    for (const BuiltinType& type : builtinTypes)
        if (type.create && typeName == type.typeName)
            return type.create();
    // Empty pointer for unknown names, including the empty string.
    return zqFurloNode::Ptr();
}
