/*
 * Names the folder where the installation keeps its reports and creates that folder beneath the
 * installation without following links. It also holds the fixed list AdditionalFiles, whose names
 * are relative to the installation, some of them inside that report folder.
 */
#include "update/shared_files.h"

#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/paths.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>

namespace update {

// Only joins the path; nothing on disk is looked at.
QString reportFolderOf(const QString& localPath) {
    return platform::joinPath(localPath, QStringLiteral("Relatorio"));
}

// Returns 0 once openFolderBeneath gives a valid descriptor for Relatorio, else the errno of
// whichever step failed. An empty localPath opens the current folder.
int createReportFolder(const QString& localPath) {
    // Beneath the installation and never through a link (ELOOP names one), as
    // every file the runs install there.
    const platform::FileDescriptor root(
        ::open(localPath.isEmpty() ? "." : QFile::encodeName(localPath).constData(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // errno is read at once, before anything else can overwrite it. The return value is computed
    // before root's destructor runs.
    if (!root.valid())
        return errno;
    // Only the name Relatorio is resolved here, against the descriptor opened above rather than a
    // joined path string.
    const platform::FileDescriptor folder(
        platform::openFolderBeneath(root.get(), QByteArrayLiteral("Relatorio"), true));
    return folder.valid() ? 0 : errno;
}

// Names are relative to the installation and use backslash separators, as in the Relatorio
// entries. AdditionalFilesCount fixes the array size: more initializers would not compile, and
// fewer would leave trailing empty names.
const std::array<QString, AdditionalFilesCount> AdditionalFiles = {
    QStringLiteral("common.ini"),
    QStringLiteral("qtintf70.dll"),
    QStringLiteral("gds32.dll"),
    QStringLiteral("SiUSBXp.dll"),
    QStringLiteral("mp2032.dll"),
    QStringLiteral("dbexpint.dll"),
    QStringLiteral("BEMADP32.dll"),
    QStringLiteral("dbxfb.dll"),
    QStringLiteral("fbclient.dll"),
    QStringLiteral("libeay32.dll"),
    QStringLiteral("ssleay32.dll"),
    QStringLiteral("BRySignerCAdESCOM.dll"),
    QStringLiteral("BRySignerCOM.dll"),
    QStringLiteral("qtintf70.dll"),
    QStringLiteral("dbxfb.dll"),
    QStringLiteral("RvBase.rvc"),
    QStringLiteral("RvClass.rvc"),
    QStringLiteral("RvClass.rvc"),
    QStringLiteral("RvClass.rvc"),
    QStringLiteral("RvCsDraw.rvc"),
    QStringLiteral("RvCsRpt.rvc"),
    QStringLiteral("RvCsStd.rvc"),
    QStringLiteral("RvData.rvc"),
    QStringLiteral("RvProj.rvc"),
    QStringLiteral("System.rvc"),
    QStringLiteral("SysFunc.rvc"),
    QStringLiteral("msvcp100.dll"),
    QStringLiteral("msvcr100.dll"),
    QStringLiteral("zlib1.dll"),
    QStringLiteral("firebird.conf"),
    QStringLiteral("Relatorio\\RelSysAdmin.rav"),
    QStringLiteral("Relatorio\\RelAppointments.rav"),
    QStringLiteral("Relatorio\\RelSurgerySchedule.rav"),
    QStringLiteral("Relatorio\\RelBillingSetup.rav"),
    QStringLiteral("Relatorio\\RelRegistry.rav"),
    QStringLiteral("Relatorio\\RelPurchasing.rav"),
    QStringLiteral("Relatorio\\RelDiseaseControl.rav"),
    QStringLiteral("Relatorio\\RelEquipment.rav"),
    QStringLiteral("Relatorio\\RelRecordsControl.rav"),
    QStringLiteral("Relatorio\\RelCosts.rav"),
    QStringLiteral("Relatorio\\RelInventory.rav"),
    QStringLiteral("Relatorio\\RelExams.rav"),
    QStringLiteral("Relatorio\\RelBillPrinting.rav"),
    QStringLiteral("Relatorio\\RelBilling.rav"),
    QStringLiteral("Relatorio\\RelFinance.rav"),
    QStringLiteral("Relatorio\\RelDenials.rav"),
    QStringLiteral("Relatorio\\RelGuideAPAC.rav"),
    QStringLiteral("Relatorio\\RelGuideTISS.rav"),
    QStringLiteral("Relatorio\\RelAccountPrint.rav"),
    QStringLiteral("Relatorio\\RelDatabaseCheck.rav"),
    QStringLiteral("Relatorio\\RelPrescription.rav"),
    QStringLiteral("Relatorio\\RelMedicalPrescription.rav"),
    QStringLiteral("Relatorio\\RelEmergency.rav"),
    QStringLiteral("Relatorio\\RelReception.rav"),
    QStringLiteral("Relatorio\\RelPrescriptionReport.rav"),
    QStringLiteral("Relatorio\\RelArchive.rav"),
    QStringLiteral("Relatorio\\RelNutrition.rav"),
    QStringLiteral("Relatorio\\RelContinuousUse.rav"),
    QStringLiteral("Relatorio\\RelClaimsXml.rav"),
};

} // namespace update
