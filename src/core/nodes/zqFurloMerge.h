// zqFurloMerge: adds the objects, strand system, surfaces, annotations and
// groups of its second input to the data of its first.
#pragma once

#include "zqFurloNode.h"

#include <boost/unordered_map.hpp>

#include <string>

class zqFurloMerge : public zqFurloNode
{
public:
    /// All the work is done here; no per-object pass follows.
    bool beginEvaluate(int pass) override;

    /// `name`, or the first of name + "_duplicate" + 0, 1, ... that no
    /// object of `data` has.
    static std::string freeName(const zqFurloData& data, const std::string& name);

private:
    using Renames = boost::unordered_map<std::string, std::string>;

    /// Adds the objects of `source` under free names and returns the names
    /// that changed, old to new.
    Renames addObjects(const zqFurloData& source);
    void addAnnotations(const zqFurloData& source);
    void addGroups(const zqFurloData& source, const Renames& renames);
};
