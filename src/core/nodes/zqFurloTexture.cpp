/*
 * Samples an image, named per frame, into an attribute of the current object. beginObject resolves
 * the attribute name and file and builds the texture. For a mesh, it hands the texture and the
 * coordinate expressions to the output's texture attributes and evaluates nothing. For other
 * objects, it drops any attribute of that name and builds a detached, filled attribute: V3f for
 * "RGB", or float for one channel. evaluateRange fills that attribute element by element.
 * endObject is what attaches it to the object and clears the state.
 */
#include "zqFurloTexture.h"

#include "FrameFileName.h"
#include "GeoNames.h"
#include "ImageCache.h"
#include "zqFurloTextureData.h"

#include <boost/make_shared.hpp>

namespace {

// The chosen entry's index becomes mChannels and is compared with zqFurloTextureData's channel
// values; the nullptr ends the list.
const char* const channelsMenu[] = {"RGB", "Red", "Green", "Blue", "Alpha", nullptr};

// The attribute belongs to no object yet; it holds count copies of QZ::initialValue.
template <typename T>
boost::shared_ptr<QZ::Attribute<T>> zeroAttribute(size_t count)
{
    auto attribute = boost::make_shared<QZ::Attribute<T>>(0);
    QZ::assignValues(attribute->writableValues(), count, QZ::initialValue<T>());
    return attribute;
}

} // namespace

void zqFurloTexture::declareParameters()
{
    declareString("file_name", "", "File", 1);
    declareFloat("frame", "$F", "Frame");
    declareString("attribute", "", "Attribute");
    declareInt("channels", 0, "Channels")->setMenu(channelsMenu);
    declareFloat("uCoord", "$s", "U Coordinate");
    declareFloat("vCoord", "$t", "V Coordinate");
}

// Agrees with beginObject, which hands a mesh's texture off and returns false before any
// evaluation.
bool zqFurloTexture::skipsExpressionSetup(int objectKind)
{
    return objectKind == QZ::KindMesh;
}

bool zqFurloTexture::beginObject()
{
    mAttributeName = parameter("attribute")->resolvedString();
    // An empty name, or below an empty file name, skips the object without a message.
    if (mAttributeName.empty())
        return false;
    if (mAttributeName == QZ::attr::width) {
        reportError("You're using a reserved attribute name (" + mAttributeName +
                    "), please choose a new name for the new attribute.");
        return false;
    }
    if (parameter("file_name")->resolvedString().empty())
        return false;
    DataBlock& block = threadData();
    mTexture = makeTexture(block);
    if (!mTexture)
        return false;
    mChannels = clampedInt(block.evaluator("channels")->floatValue());
    // The coordinate parameters are passed as their unevaluated text. This node drops its own
    // texture reference, since nothing is sampled here.
    if (mCurrentObject->kind() == QZ::KindMesh) {
        mOutput->textureAttributes()[mAttributeName] = boost::make_shared<zqFurloTextureData>(
            mTexture, mChannels, parameter("uCoord")->text(), parameter("vCoord")->text());
        mTexture.reset();
        return false;
    }

    const size_t count = workCount(mCurrentObject);
    mRootIds = nullptr;
    if (mCurrentObject->kind() == QZ::KindFibres)
        mRootIds = mCurrentObject->findValues<int>(QZ::attr::rootID, count);
    // The new attribute replaces the old one only in endObject; until then, the object has no
    // attribute of this name.
    mCurrentObject->removeAttribute(mAttributeName);
    if (mChannels == zqFurloTextureData::RGB) {
        auto colours = zeroAttribute<Imath::V3f>(count);
        mColours = colours->writableValues().data();
        mAttribute = colours;
    } else {
        auto values = zeroAttribute<float>(count);
        mValues = values->writableValues().data();
        mAttribute = values;
    }
    return true;
}

QZ::Texture::Ptr zqFurloTexture::makeTexture(DataBlock& block)
{
    const std::string pattern = parameter("file_name")->resolvedString();
    // The evaluated frame is clamped to an int before it goes into the file name pattern.
    const int frame = clampedInt(block.evaluator("frame")->floatValue());
    std::string fileName, problem;
    if (!QZ::formatFrameFileName(pattern, frame, fileName, problem)) {
        reportError("File \"" + pattern + "\" cannot be used: " + problem + ".");
        return QZ::Texture::Ptr();
    }
    return boost::make_shared<QZ::Texture>(fileName, QZ::ImageCache::instance());
}

QZ::Pixel zqFurloTexture::sampleElement(DataBlock& block, const Coordinates& coordinates, size_t element) const
{
    // Element and vertex are set first, so the coordinate evaluators read this element.
    block.setElement(int(element));
    if (!mRootIds)
        block.setVertex(int(element));
    else
        block.setVertex((*mRootIds)[element]);
    const float v = coordinates.v->floatValue();
    const float u = coordinates.u->floatValue();
    QZ::Pixel pixel;
    mTexture->lookup(u, v, pixel);
    return pixel;
}

void zqFurloTexture::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    const Coordinates coordinates{block.evaluator("uCoord"), block.evaluator("vCoord")};
    if (mColours) {
        for (size_t i = range.begin(); i != range.end(); ++i) {
            const QZ::Pixel pixel = sampleElement(block, coordinates, i);
            mColours[i] = Imath::V3f(pixel.r, pixel.g, pixel.b);
        }
        return;
    }
    // Chosen once per range; any value other than Red, Green or Blue, Alpha included, reads the
    // alpha channel.
    const float QZ::Pixel::*channel = mChannels == zqFurloTextureData::Red     ? &QZ::Pixel::r
                                     : mChannels == zqFurloTextureData::Green ? &QZ::Pixel::g
                                     : mChannels == zqFurloTextureData::Blue  ? &QZ::Pixel::b
                                                                              : &QZ::Pixel::a;
    for (size_t i = range.begin(); i != range.end(); ++i)
        mValues[i] = sampleElement(block, coordinates, i).*channel;
}

void zqFurloTexture::endObject()
{
    mCurrentObject->setAttribute(mAttributeName, mAttribute);
    mAttribute.reset();
    mTexture.reset();
    mValues = nullptr;
    mColours = nullptr;
    mRootIds = nullptr;
}
