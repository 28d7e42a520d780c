#include "update/shared_files.h"

#include "platform/file_ops.h"
#include "platform/paths.h"

#include <cerrno>

namespace update {

QString reportFolderOf(const QString& localPath) {
    return platform::joinPath(localPath, QStringLiteral("Relatorio"));
}

int createReportFolder(const QString& localPath) {
    const QString folder = reportFolderOf(localPath);
    if (platform::directoryExists(folder) || platform::createFolder(folder))
        return 0;
    return errno != 0 ? errno : EIO;
}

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
