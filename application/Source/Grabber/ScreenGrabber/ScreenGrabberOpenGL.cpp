// The screen grabber's OpenGL state: contexts, framebuffers, work textures, programs, colour
// correction and the deferred texture deletions.
#include "ScreenGrabber.h"

#include "ContextManager.h"
#include "DisplaysProvider.h"
#include "GLCalls.h"
#include "GLCapturedRawFrame.h"
#include "GLContext.h"
#include "GLRenderers.h"
#include "GLTexture.h"
#include "LegacyOpenGLGraphics.h"
#include "Log.h"
#include "ScreenGrabberShaders.h"
#include "TextureGrabber.h"
#include "TextureManager.h"
#include "VMRColourCorrection.h"
#include "VMRException.h"

// Builds the OpenGL state in dependency order: the context manager, a current context, the sizes,
// the framebuffers and then, for a YUV pipeline, the work texture and the conversion.
// callbackLock_ is recursive, so reloadOpenGLContexts() can call this while holding it. A missing
// provider or a renderer without active displays raises "Grabber"; a failure to make contexts
// answers false.
bool ScreenGrabber::setupOpenGLContexts()
{
    std::lock_guard frame(callbackLock_);
    if (!provider_)
        throw VMRException(QStringLiteral("Grabber"), QStringLiteral("Unable to setup OpenGL Contexts, there's no default provider"));
    const uint32_t renderer = selectedRenderer();
    if (provider_->activeDisplaysOnRenderer(renderer).isEmpty())
        throw VMRException(QStringLiteral("Grabber"),
                           stringWithFormat("Unable to initialize, no active displays on renderer %@", QVariant(qint64(renderer))));
    std::shared_ptr<ContextManager> cm;
    try {
        cm = ContextManagerImpl::contextManagerForRenderer(renderer, provider_);
    } catch (const VMRException& e) {
        // "Grabber" exceptions go on to the caller. Others are logged and leave cm null, which the
        // check for contexts below turns into an answer of false.
        if (e.name() == QLatin1String("Grabber"))
            throw;
        VMR_LOG_ERROR(Application, "Failed to create any contexts! %@", e.description());
    }
    {
        // The lock covers only the pointer's assignment, so that other threads can copy the
        // pointer without waiting for the callback lock, which is held for the whole set-up.
        std::lock_guard guard(contextManagerLock_);
        contextManager_ = cm;
    }
    contextCreationTime_.store(timing_.now());
    mainDisplayRect_ = IntRectFromNSRect(provider_->mainDisplay());
    if (!cm || cm->numberOfContexts() == 0) {
        VMR_LOG_ERROR(Application, "Failed to create any contexts!");
        return false;
    }
    // The framebuffers, textures and programs below are made in whichever context is current, so
    // one has to be selected first.
    cm->selectAnyAvailableSharedOpenGLContext();
    if (ScreenGrabberController* c = controller())
        outputSize_ = IntSizeFromNSSize(constrainToMaxCaptureSize(c->roundedOutputSize()));
    // Worked out only while a side is still zero; a later set-up keeps the sizes found. Each side
    // is the smaller of the texture limit and the screens' extent plus 8: with a limit of 16384
    // and screens covering 3840 x 1080, the result is 3848 x 1088.
    if (maxCaptureSize_.width == 0 || maxCaptureSize_.height == 0) {
        const QSizeF m = cm->textureManager()->maxTextureSize();
        const QRectF all = provider_->allScreensFrameForRenderer(renderer);
        maxCaptureSize_ = IntSize{int32_t(std::min(m.width(), all.width() + 8)), int32_t(std::min(m.height(), all.height() + 8))};
    }
    fbo_ = GLCalls::genFramebuffer();
    LegacyOpenGLGraphics::raiseForGlError("Error doing glGenFramebuffersEXT for fbo %ld");
    yuvFbo_ = GLCalls::genFramebuffer();
    LegacyOpenGLGraphics::raiseForGlError("Error doing glGenFramebuffersEXT for yuvFBO %ld");
    using namespace ScreenGrabberShaders;
    const bool rev = LegacyOpenGLGraphics::useRevFormatShaders();
    // These two programs exist only with the "rev" shaders; otherwise both names stay 0 and
    // cleanupOpenGLContexts() passes over them.
    if (rev) {
        grabBlendProgram_ = LegacyOpenGLGraphics::makeShaderProgram(grabBlendShader).release();
        rgba2grabProgram_ = LegacyOpenGLGraphics::makeShaderProgram(rgba2grabShader).release();
    }
    if (yuvPath_) {
        // The work textures keep the capture texture's layout (the X server's B, G, R, A bytes):
        // they are only drawn into and sampled, and copies from the capture texture stay plain
        // memory copies.
        // The second one is made when a prediction that moves first needs it (the driver's
        // storage of a texture is memory of ours from its making).
        rgbTex_ = 0;
        prevRgbTex_ = makeWorkTexture();
        VMR_LOG_AREA_INFO(Application, kLoggingCapture, "rgbTex=%d prevRgbTex=%d", rgbTex_, prevRgbTex_);
        getColourCorrectionData();
        // The plain programs convert with BT.601 only, so a pipeline that records BT.709 needs
        // the correcting program even where there is no correction data.
        bool rec709 = false;
        if (ScreenGrabberController* c = controller())
            rec709 = c->useRec709();
        // May be true without any correction data, when only BT.709 asks for it;
        // setCorrectionUniforms() then switches both corrections off and leaves just the choice of
        // matrix.
        correctingProgram_ = (systemCanDoCorrection_ && colorCorrectionDataLoadedOK()) || rec709;
        // The processor is considered only for plain BT.601 frames without the "rev" shaders. The
        // tests short-circuit, so in the other cases neither the option nor the environment
        // variable is looked at.
        convertOnProcessor_ = !correctingProgram_ && !rev && chooseProcessorConversion(renderer);
        if (convertOnProcessor_) {
            rgb2yuvProgram_ = 0;
            VMR_LOG_AREA_INFO(Application, kLoggingCapture, "4:2:2 frames are converted on the processor");
        } else {
            // One of four programs: the correcting or the plain one, each in a "grab" variant for
            // the "rev" shaders and an "rgb" variant for the rest.
            const char* text = correctingProgram_ ? (rev ? grab2yuvShaderCC : rgb2yuvShaderCC) : (rev ? grab2yuvShader : rgb2yuvShader);
            rgb2yuvProgram_ = LegacyOpenGLGraphics::makeShaderProgram(text).release();
            VMR_LOG_AREA_INFO(Application, kLoggingCapture, "Fragment shader info for YUV shader:\r\n%@",
                              LegacyOpenGLGraphics::getFragmentShaderLimitsAfterCompilingProgram());
        }
    } else {
        convertOnProcessor_ = false;
    }
    // The capture thread makes the contexts current when it grabs.
    GLContext::clearCurrent();
    return true;
}

// Decides in order of precedence: the option given in code, then the environment variable, then
// whether the renderer is software. An option other than Automatic therefore makes the variable
// irrelevant.
bool ScreenGrabber::chooseProcessorConversion(uint32_t renderer) const
{
    using Conversion = Options::Conversion;
    Conversion c = options_.yuvConversion;
    if (c == Conversion::Automatic) {
        // Read anew at each set-up. An unset or empty variable leaves the choice automatic without
        // a word; an unknown value is logged and leaves it automatic too.
        const QByteArray asked = qgetenv("GLIMTRA_YUV_CONVERSION");
        if (asked == "program")
            c = Conversion::Program;
        else if (asked == "processor")
            c = Conversion::Processor;
        else if (!asked.isEmpty())
            VMR_LOG_ERROR(Application, "GLIMTRA_YUV_CONVERSION is \"%@\": it takes \"program\" or \"processor\"", QString::fromUtf8(asked));
    }
    if (c != Conversion::Automatic)
        return c == Conversion::Processor;
    // The context that draws the frames tells what renders them.
    if (const GLContext* context = GLContext::current())
        return context->rendererInfo().software;
    // Without a current context the renderer's own record is asked; a renderer that is not found
    // counts as hardware, which selects the program.
    const std::optional<GLRendererInfo> info = GLRenderers::renderer(renderer);
    return info && info->software;
}

// Needs a current context and outputSize_ already set. release() gives up the wrapper's ownership,
// so the bare name belongs to the grabber, and cleanupOpenGLContexts() has to delete it.
uint32_t ScreenGrabber::makeWorkTexture() const
{
    return GLTexture(GLTexture::Rectangle, QSize(outputSize_.width, outputSize_.height), GL_RGBA, GL_BGRA,
                     GL_UNSIGNED_INT_8_8_8_8_REV)
        .release();
}

// Rebuilds the OpenGL state when the renderer has changed in a way that matters. False means only
// that the lock was busy and nothing was tried; true is also the answer when nothing needed
// changing or when the set-up failed, which is only logged.
bool ScreenGrabber::reloadOpenGLContexts()
{
    // Tries the lock instead of waiting, so a caller is not held up by a frame in progress on
    // another thread. A thread that already holds this recursive lock gets through.
    std::unique_lock frame(callbackLock_, std::try_to_lock);
    if (!frame.owns_lock()) {
        VMR_LOG_ERROR(Application, "Something else has the lock - not reloading contexts");
        return false;
    }
    try {
        auto cm = contextManager();
        const uint32_t renderer = selectedRenderer();
        // A missing manager counts as a change, so a reload after a set-up that raised before
        // making a manager tries again from the start.
        if (!cm || cm->hasSignificantChangeInRenderer(renderer)) {
            VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Screens changed - resetting OpenGL");
            VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Configuration before change: %@", cm ? cm->description() : QString());
            // Has to come before the cleanup, which throws away the texture of previousFrame_.
            handOnPreviousFrameWithoutReadback();
            if (ScreenGrabberController* c = controller())
                c->openGLHasChanged();
            cleanupOpenGLContexts();
            // The pictures that a delta frame would build on go with the old contexts, so the next
            // frame has to be painted whole.
            askForKeyframe();
            if (!setupOpenGLContexts()) {
                VMR_LOG_ERROR(Application, "Problem setting up OpenGL - setupOpenGLContexts returned NO");
            } else {
                auto now = contextManager();
                VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Configuration after change: %@", now ? now->description() : QString());
                VMR_LOG_AREA_INFO(Application, kLoggingDebug, "OpenGL setup OK");
            }
        } else {
            VMR_LOG_AREA_INFO(Application, kLoggingDebug,
                              "The renderers changed, but it didn't affect anything for us. Not refreshing OpenGL contexts");
        }
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Exception while resetting OpenGL state, %@", e.description());
    }
    printNextCaptureArea_.store(true);
    return true;
}

// Takes the state down from the inside out: the texture grabber, the grabber's own objects, the
// frames' textures, and the context manager last, because the deletions need one of its contexts
// current. Without a current context the names are only forgotten.
void ScreenGrabber::cleanupOpenGLContexts()
{
    std::lock_guard frame(callbackLock_);
    auto cm = contextManager();
    const bool current = cm && cm->selectAnyAvailableSharedOpenGLContext();
    if (textureGrabber_)
        textureGrabber_->cleanUpTextureGrabber();
    // Deletes one object and zeroes its name, so a second cleanup finds nothing to do. When the
    // error check raises, the zeroing here and the remaining drops are skipped, which is why the
    // handler below zeroes all the names at once.
    auto drop = [&](uint32_t& name, void (*del)(GLuint), const char* message) {
        if (name && current) {
            del(name);
            LegacyOpenGLGraphics::raiseForGlError(message);
        }
        name = 0;
    };
    try {
        drop(fbo_, GLCalls::deleteFramebuffer, "Unable to delete fbo, %ld");
        drop(yuvFbo_, GLCalls::deleteFramebuffer, "Unable to delete yuvFBO, %ld");
        drop(grabBlendProgram_, GLCalls::deleteProgram, "Unable to delete grabBlendProgram, %ld");
        drop(rgba2grabProgram_, GLCalls::deleteProgram, "Unable to delete rgba2grabProgram, %ld");
        drop(rgb2yuvProgram_, GLCalls::deleteProgram, "Unable to delete rgb2yuvProgram, %ld");
        drop(rgbTex_, GLCalls::deleteTexture, "Unable to delete rgbTex, %ld");
        drop(prevRgbTex_, GLCalls::deleteTexture, "Unable to delete prevRgbTex, %ld");
    } catch (const VMRException& e) {
        // Tear-down goes on: the names are forgotten with their share group.
        VMR_LOG_ERROR(Application, "%@", e.description());
        fbo_ = yuvFbo_ = grabBlendProgram_ = rgba2grabProgram_ = rgb2yuvProgram_ = rgbTex_ = prevRgbTex_ = 0;
    }
    // Frames' textures die with the contexts: the deletion queue would name dead objects.
    if (stillPrediction_ && stillPrediction_->texCreated())
        queueTextureForDeletion(stillPrediction_->texName());
    dropSpareTextures();
    // Empties the queue while the old context is still current. A name left over could later match
    // a different texture in the new contexts and delete that one.
    deleteTextures();
    if (previousFrame_)
        previousFrame_->throwAwayTexture();
    if (stillPrediction_)
        stillPrediction_->throwAwayTexture();
    if (current)
        GLContext::clearCurrent();
    if (cm)
        cm->cleanUp();
    // Taken only for the reset; cm, a copy of the pointer, keeps the manager alive through its own
    // cleanup above.
    std::lock_guard guard(contextManagerLock_);
    contextManager_.reset();
}

// Loads the display's gamma and three matrices afresh. The old matrices are dropped before the
// check for a missing source, so a failed load leaves none behind, and its gamma of 0 marks the
// data as not loaded.
void ScreenGrabber::getColourCorrectionData()
{
    bool rec709 = false;
    if (ScreenGrabberController* c = controller())
        rec709 = c->useRec709();
    std::unique_ptr<VMRColourMethods> cc = VMRColourCorrection::defaultInstanceForMainDisplay();
    displayGamma_ = cc ? cc->gammaForMainDisplay() : 0;
    cleanupColourCorrectionData();
    if (!cc) {
        VMR_LOG_ERROR(Application, "Color correction failed to load. No data setup");
        return;
    }
    // Answers null for a missing matrix or one with fewer than the 9 values of a 3 x 3, so that
    // one unusable matrix makes colorCorrectionDataLoadedOK() refuse the whole set.
    auto copy = [](const std::unique_ptr<Matrix<float>>& m) -> std::unique_ptr<float[]> {
        if (!m || m->count() < 9)
            return nullptr;
        return m->copyMatrix();
    };
    displayMatrix_ = copy(cc->displayMatrix());
    // Despite its name the member holds either inverse matrix, chosen by what the pipeline records
    // when the data is loaded.
    rec709Matrix_ = copy(rec709 ? cc->rec709MatrixInv() : cc->smtpecMatrixInv());
    chromaticAdaptationMatrix_ = copy(cc->chromaticAdaptationMatrix());
    if (colorCorrectionDataLoadedOK())
        VMR_LOG_AREA_INFO(Application, kLoggingCapture, "Color correction data was loaded OK. Gamma %2.2f", displayGamma_);
}

// Leaves displayGamma_ as it is: the missing matrices alone make colorCorrectionDataLoadedOK()
// answer false.
void ScreenGrabber::cleanupColourCorrectionData()
{
    displayMatrix_.reset();
    rec709Matrix_.reset();
    chromaticAdaptationMatrix_.reset();
}

bool ScreenGrabber::colorCorrectionDataLoadedOK() const
{
    return displayGamma_ != 0 && displayMatrix_ && rec709Matrix_ && chromaticAdaptationMatrix_;
}

// Takes the machine's properties as arguments, so the rule can be tried without an OpenGL context.
// The limit is exclusive: 256 instructions are too few, 257 are enough.
bool ScreenGrabber::systemCapableOfRunningColourCorrection(bool bigEndian, int maximumALUInstructions)
{
    return !bigEndian && maximumALUInstructions > 256;
}

bool ScreenGrabber::systemCapableOfRunningColourCorrection()
{
    return systemCapableOfRunningColourCorrection(LegacyOpenGLGraphics::isBigEndian(),
                                                  LegacyOpenGLGraphics::maximumNumberOfALUInstructions());
}

// Only notes the name, because deleting needs a current context, which the calling thread may not
// have; deleteTextures() does the work later. A name of 0 is queued like any other and passed over
// at deletion.
void ScreenGrabber::queueTextureForDeletion(uint32_t name)
{
    if (name == GLCapturedRawFrame::kNoTexture)
        return;
    std::lock_guard guard(deletionLock_);
    texturesToBeDeleted_.push_back(name);
    VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug | kLoggingQueueing, "Texture name %d has been queued for deletion", name);
}

// Call with a context of the textures' share group current: the list is emptied whether or not
// deleteTexture() could delete. The lock is held throughout, so names queued meanwhile by other
// threads wait for the next call.
void ScreenGrabber::deleteTextures()
{
    std::lock_guard guard(deletionLock_);
    for (uint32_t name : texturesToBeDeleted_)
        deleteTexture(name);
    texturesToBeDeleted_.clear();
}

void ScreenGrabber::deleteTexture(uint32_t name)
{
    if (name != 0 && GLContext::current())
        GLCalls::deleteTexture(name);
}

int ScreenGrabber::texturesQueuedForDeletion() const
{
    std::lock_guard guard(deletionLock_);
    return int(texturesToBeDeleted_.size());
}

// OpenGL sets uniforms on the program in use, so rgb2yuvProgram_ has to be in use already. The
// location is also negative for a uniform that the shader declares but does not use, since the
// GLSL compiler may drop it.
void ScreenGrabber::setUniform1i(const char* name, int value)
{
    const int location = GLCalls::uniformLocation(rgb2yuvProgram_, name);
    if (location < 0)
        throw VMRException(QStringLiteral("No Uniform"),
                           stringWithFormat("Can't set uniform for %@, to value %d. Uniform not found", name, value));
    GLCalls::uniform1i(location, value);
}

void ScreenGrabber::setUniform3fvMatrix(const char* name, const float* matrix, bool transpose)
{
    const int location = GLCalls::uniformLocation(rgb2yuvProgram_, name);
    if (location < 0)
        throw VMRException(QStringLiteral("No Uniform"),
                           stringWithFormat("Can't set uniform for %@, to matrix value. Uniform not found", name));
    GLCalls::uniformMatrix3(location, transpose, matrix);
}

// Hands the correction data and the pipeline's current switches to the conversion program. It
// returns at once for the plain program and for conversion on the processor, where rgb2yuvProgram_
// is 0 and looking up a uniform would fail.
void ScreenGrabber::setCorrectionUniforms(ScreenGrabberController* c)
{
    if (!correctingProgram_)
        return;
    const bool withData = systemCanDoCorrection_ && colorCorrectionDataLoadedOK();
    if (withData) {
        // Set without the check that setUniform1i() makes: OpenGL ignores a location of -1, so a
        // program without "gamma" raises nothing here, while a missing matrix or switch raises "No
        // Uniform".
        GLCalls::uniform1f(GLCalls::uniformLocation(rgb2yuvProgram_, "gamma"), displayGamma_);
        setUniform3fvMatrix("displayMat", displayMatrix_.get(), false);
        setUniform3fvMatrix("rec709MatInv", rec709Matrix_.get(), false);
        // The only matrix sent transposed: OpenGL reads the nine values column by column unless
        // told to transpose, so this one is read row by row.
        setUniform3fvMatrix("d65CAMat", chromaticAdaptationMatrix_.get(), true);
    }
    // Sent with or without correction data, as this choice alone can be the reason for using the
    // correcting program.
    setUniform1i("useRec709", c->useRec709() ? 1 : 0);
    // Without correction data there is nothing to correct with: only the matrix is chosen.
    setUniform1i("gammaCorrect", withData && c->gammaCorrection() ? 1 : 0);
    setUniform1i("colourCorrect", withData && c->colourCorrection() ? 1 : 0);
}
