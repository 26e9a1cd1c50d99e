/*
 * Tests an object kind against the type's kind bit set, and labels each input either by number or
 * with one of two fixed names.
 */
#include "zqFurloNodeType.h"

bool zqFurloNodeType::accepts(int kind) const
{
    if (acceptedKinds == anyKind)
        return true;
    return kind >= 0 && kind < 32 && (acceptedKinds & (1u << kind)) != 0;
}

std::string zqFurloNodeType::inputName(int index) const
{
    if (numberedInputs)
        return "Input " + std::to_string(index);
    if (index == 0)
        return inputName0;
    return index == 1 ? inputName1 : "";
}
