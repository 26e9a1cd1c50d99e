// zqFurloTextureData: a texture attribute, the record a texture node leaves
// on a mesh's data for a scatter node downstream to sample per candidate.
#pragma once

#include "Texture.h"

#include <algorithm>

#include <string>

class zqFurloTextureData
{
public:
    /// The "Channels" menu of the texture node.
    enum Channels
    {
        RGB = 0,
        Red = 1,
        Green = 2,
        Blue = 3,
        Alpha = 4,
    };

    zqFurloTextureData(const QZ::Texture::Ptr& texture, int channels, const std::string& uExpression,
                       const std::string& vExpression)
        : texture(texture), channels(channels), uExpression(uExpression), vExpression(vExpression)
    {
    }

    /// The single value a pixel gives for a scalar reading: the chosen
    /// channel, or for "RGB" the largest of red, green and blue.
    float channelValue(const QZ::Pixel& pixel) const
    {
        switch (channels) {
        case Red: return pixel.r;
        case Green: return pixel.g;
        case Blue: return pixel.b;
        case Alpha: return pixel.a;
        default: return std::max(pixel.r, std::max(pixel.g, pixel.b));
        }
    }

    QZ::Texture::Ptr texture;
    int channels = RGB;
    std::string uExpression;
    std::string vExpression;
};
