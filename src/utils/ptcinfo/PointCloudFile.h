// A point cloud file open for reading, with its user variables.
#pragma once

#include "pointcloud.h"

#include <string>
#include <vector>

namespace furlo::ptcinfo {

struct Variable
{
    std::string type;
    std::string name;
    int floats;
};

/// Floats per point of a variable type: 16 for "matrix", 1 for "float", 3
/// for the others.
inline int floatsOfType(const std::string& type)
{
    if (type == "matrix")
        return 16;
    return type == "float" ? 1 : 3;
}

class Cloud
{
public:
    explicit Cloud(const std::string& path)
    {
        int nvars = 0;
        const char** types = nullptr;
        const char** names = nullptr;
        handle_ = PtcOpenPointCloudFile(path.c_str(), &nvars, &types, &names);
        for (int i = 0; handle_ && i < nvars; ++i)
            variables_.push_back({types[i], names[i], floatsOfType(types[i])});
    }
    ~Cloud()
    {
        if (handle_)
            PtcClosePointCloudFile(handle_);
    }
    Cloud(const Cloud&) = delete;
    Cloud& operator=(const Cloud&) = delete;

    bool isOpen() const { return handle_ != nullptr; }
    PtcPointCloud handle() const { return handle_; }
    const std::vector<Variable>& variables() const { return variables_; }

    int info(const char* request) const
    {
        int value = -1;
        PtcGetPointCloudInfo(handle_, request, &value);
        return value;
    }

private:
    PtcPointCloud handle_ = nullptr;
    std::vector<Variable> variables_;
};

} // namespace furlo::ptcinfo
