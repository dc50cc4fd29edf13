// The 70-point mean shape and the grid transform that centres it in a face
// frame 100 units wide.
#include "features/feature_model.h"

namespace {

const TPointf kMeanShape[kFeaturePointCount] = {
    {151.68256f, 120.549934f},  // 0: eye centre, left
    {244.44437f, 120.55025f},  // 1: eye centre, right
    {198.06897f, 175.06256f},  // 2: nose tip
    {157.72028f, 218.68924f},  // 3: mouth corner, left
    {238.41937f, 218.68944f},  // 4: mouth corner, right
    {115.138016f, 237.11221f},  // 5: jaw, left
    {281.0111f, 237.1049f},  // 6: jaw, right
    {135.12068f, 263.65216f},  // 7: jaw, left
    {261.0297f, 263.64725f},  // 8: jaw, right
    {162.05122f, 285.79852f},  // 9: chin, left
    {234.10135f, 285.79614f},  // 10: chin, right
    {198.07542f, 296.1313f},  // 11: chin, bottom
    {115.94737f, 102.06126f},  // 12: eyebrow, left, outer end
    {172.37299f, 99.40008f},  // 13: eyebrow, left, inner end
    {223.75842f, 99.40008f},  // 14: eyebrow, right, inner end
    {280.17813f, 102.05813f},  // 15: eyebrow, right, outer end
    {143.46771f, 93.11508f},  // 16: eyebrow, left, top
    {252.66068f, 93.11421f},  // 17: eyebrow, right, top
    {128.42137f, 95.65559f},  // 18: eyebrow, left
    {158.4704f, 94.761154f},  // 19: eyebrow, left
    {237.65933f, 94.76079f},  // 20: eyebrow, right
    {267.7058f, 95.65365f},  // 21: eyebrow, right
    {198.06654f, 119.87346f},  // 22: between the eyes
    {130.12636f, 123.497215f},  // 23: left eye, outer corner
    {172.98048f, 125.59154f},  // 24: left eye, inner corner
    {223.15292f, 125.59065f},  // 25: right eye, inner corner
    {266.0038f, 123.49668f},  // 26: right eye, outer corner
    {151.00844f, 128.82802f},  // 27: left eye, lower lid
    {152.23601f, 115.94622f},  // 28: left eye, upper lid
    {142.38525f, 121.8478f},  // 29: left eye, beside the centre
    {160.30833f, 122.637146f},  // 30: left eye, beside the centre
    {245.12256f, 128.82822f},  // 31: right eye, lower lid
    {243.89539f, 115.946976f},  // 32: right eye, upper lid
    {235.82071f, 122.63643f},  // 33: right eye, beside the centre
    {253.74411f, 121.84813f},  // 34: right eye, beside the centre
    {139.73079f, 118.16329f},  // 35: left eye, upper lid
    {164.41283f, 119.053f},  // 36: left eye, upper lid
    {140.04332f, 127.116005f},  // 37: left eye, lower lid
    {162.42572f, 127.87883f},  // 38: left eye, lower lid
    {231.71893f, 119.052864f},  // 39: right eye, upper lid
    {256.3997f, 118.163284f},  // 40: right eye, upper lid
    {233.70609f, 127.878975f},  // 41: right eye, lower lid
    {256.08734f, 127.11545f},  // 42: right eye, lower lid
    {179.47598f, 163.0507f},  // 43: nose, left
    {216.66101f, 163.05042f},  // 44: nose, right
    {168.75331f, 177.97333f},  // 45: nose wing, left
    {227.38487f, 177.97575f},  // 46: nose wing, right
    {182.52046f, 181.64775f},  // 47: nostril, left
    {213.61972f, 181.64778f},  // 48: nostril, right
    {198.0713f, 190.84108f},  // 49: nose, bottom
    {155.59473f, 191.08788f},  // 50: cheek, left
    {240.54364f, 191.08882f},  // 51: cheek, right
    {145.73112f, 207.37404f},  // 52: cheek, left, lower
    {250.40692f, 207.37375f},  // 53: cheek, right, lower
    {198.07097f, 208.71596f},  // 54: upper lip, top, middle
    {198.07211f, 247.23854f},  // 55: lower lip, bottom, middle
    {176.19432f, 210.46236f},  // 56: upper lip, top, left
    {219.94621f, 210.46284f},  // 57: upper lip, top, right
    {174.74188f, 240.44257f},  // 58: lower lip, bottom, left
    {221.40117f, 240.44266f},  // 59: lower lip, bottom, right
    {177.17184f, 217.00789f},  // 60: mouth, upper inner edge, left
    {198.07149f, 217.2678f},  // 61: mouth, upper inner edge, middle
    {218.96861f, 217.00856f},  // 62: mouth, upper inner edge, right
    {176.27502f, 229.69608f},  // 63: mouth, lower inner edge, left
    {198.07112f, 234.39647f},  // 64: mouth, lower inner edge, middle
    {219.86542f, 229.69536f},  // 65: mouth, lower inner edge, right
    {95.29767f, 156.56105f},  // 66: side of the face, left
    {300.84207f, 156.55176f},  // 67: side of the face, right
    {101.963806f, 199.73851f},  // 68: side of the face, left, lower
    {294.18152f, 199.73082f},  // 69: side of the face, right, lower
};

}  // namespace

std::vector<TPointf> GetMeanShape() { return std::vector<TPointf>(kMeanShape, kMeanShape + kFeaturePointCount); }

std::vector<TPointf> GetVectorGrid() { return GetMeanShape(); }

GridTransform GetGridTransform() { return GridTransform{0.4052949f, -80.95144f, -55.95357f, 1.0f, 1.51468e-05f}; }
