/*
 * Copies the inputs whose names match the selection into the output, all at the start of
 * evaluation, with no per-element pass. beginEvaluate reads the pattern and the type, hands them
 * to exactly one importer, and reports an error when nothing matched. Meshes are deep-copied at
 * the graph's time with a default world matrix and also registered as surfaces. Feathers are
 * deep-copied and keep their own matrix. A groom or guide set is passed on as a shared pointer,
 * and only its first match is used. Each mesh or feather copy gets the same four annotations.
 */
#include "zqFurloImport.h"

#include "zqFurloGraph.h"
#include "zqFurloStrandSystem.h"

namespace {

const char* const importTypeMenu[] = {"Geometry", "Groom", "Guides", "Feather", nullptr};

} // namespace

// Greedy match that backtracks only to the most recent "*": on a mismatch that star absorbs one
// more name character. For pattern "a*c" and name "abcbc", the first "c" ends the pattern early,
// the trailing "bc" sends the star back to swallow "bcb", and the final "c" matches.
bool wildcardMatch(const std::string& pattern, const std::string& name)
{
    size_t p = 0, n = 0;
    size_t star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string::npos) {
            // The last "*" absorbs one more character and matching resumes after it.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest, so "*" accepts an empty name; an empty pattern accepts
    // only an empty name.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

void zqFurloImport::declareParameters()
{
    declareString("geometry", "*", "Selection", 4);
    declareInt("type", 0, "Type", 0)->setMenu(importTypeMenu);
}

bool zqFurloImport::beginEvaluate(int)
{
    const std::string pattern = parameter("geometry")->stringValue();
    // A type outside the menu falls to the default case, imports nothing and so reports the error
    // below.
    const int type = clampedInt(parameter("type")->currentValue().x);
    bool imported = false;
    switch (type) {
    case ImportGeometry: imported = importGeometry(pattern); break;
    case ImportGroom: imported = importStrandSystem(pattern, 0); break;
    case ImportGuides: imported = importStrandSystem(pattern, 1); break;
    case ImportFeather: imported = importFeathers(pattern); break;
    default: break;
    }
    if (!imported)
        reportError("No input objects match requested geometry (" + pattern + ")");
    // False whether or not anything matched; the error report is the only difference a failed
    // match makes.
    return false;
}

bool zqFurloImport::importGeometry(const std::string& pattern)
{
    const boost::shared_ptr<zqFurloGraph> owner = graph();
    bool imported = false;
    for (const boost::shared_ptr<zqFurloObject>& record : owner->meshFunctions()) {
        if (!wildcardMatch(pattern, record->name))
            continue;
        mOutput->addSurface(record);
        QZ::GeoObject::Ptr copy = record->object->deepCopy();
        copy->setTime(owner->time());
        copy->setWorldMatrix(QZ::M44f());
        mOutput->addObject(copy);
        annotateImported(copy->kind());
        imported = true;
    }
    return imported;
}

bool zqFurloImport::importStrandSystem(const std::string& pattern, int systemType)
{
    for (const boost::shared_ptr<zqFurloStrandSystem>& system : graph()->strandSystems()) {
        // Type 1 is asked for only by the guides option; the groom option accepts any system whose
        // type is not 1. The first system in graph order that matches wins.
        if ((system->systemType() == 1) == (systemType == 1) && wildcardMatch(pattern, system->name())) {
            mOutput->setStrandSystem(system);
            return true;
        }
    }
    return false;
}

bool zqFurloImport::importFeathers(const std::string& pattern)
{
    const boost::shared_ptr<zqFurloGraph> owner = graph();
    bool imported = false;
    for (size_t i = 0; i < owner->objectCount(); ++i) {
        const QZ::GeoObject::Ptr object = owner->object(i);
        if (object->kind() != QZ::KindFeather || !wildcardMatch(pattern, object->name()))
            continue;
        QZ::GeoObject::Ptr copy = object->deepCopy();
        copy->setTime(owner->time());
        mOutput->addObject(copy);
        annotateImported(QZ::KindFeather);
        imported = true;
    }
    return imported;
}

void zqFurloImport::annotateImported(int kind)
{
    // u and v are annotated as s and t, while P and N keep their own names.
    mOutput->annotate(kind, QZ::attr::P, QZ::attr::P);
    mOutput->annotate(kind, QZ::attr::N, QZ::attr::N);
    mOutput->annotate(kind, QZ::attr::u, QZ::attr::s);
    mOutput->annotate(kind, QZ::attr::v, QZ::attr::t);
}
